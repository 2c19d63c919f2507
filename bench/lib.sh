# Shared helpers for the benchmark scripts.
# nginx_start PORT: starts nginx with one worker answering a fixed 200 on 127.0.0.1:PORT.
nginx_start() {
  local port=$1
  NGINX_DIR=$(mktemp -d)
  mkdir -p "$NGINX_DIR/logs"
  cat >"$NGINX_DIR/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $NGINX_DIR/nginx.pid;
error_log $NGINX_DIR/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$port;
    location / { default_type application/json; return 200 '{"message":"pong"}'; }
  }
}
CONF
  nginx -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" &
  NGINX_PID=$!
  wait_port "$port"
}
nginx_stop() { kill "$NGINX_PID" 2>/dev/null; wait "$NGINX_PID" 2>/dev/null; rm -rf "$NGINX_DIR"; }
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}
# wrk_rate URL [wrk args...]: prints requests per second.
wrk_rate() {
  local url=$1
  shift
  wrk "$@" "$url" | awk '/Requests\/sec/ {print $2}'
}
