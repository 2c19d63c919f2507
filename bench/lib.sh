# Shared helpers for the benchmark scripts.
# nginx_start PORT [CONNECTIONS]: starts nginx with one worker answering a fixed 200 on
# 127.0.0.1:PORT (CONNECTIONS: its worker_connections, default 4096). With NGINX_ACCESS_LOG=1
# it writes an access log, gathered in 64 KiB and written at least every 20 ms.
nginx_start() {
  local port=$1 conns=${2:-4096} access="access_log off;"
  NGINX_DIR=$(mktemp -d)
  [ "${NGINX_ACCESS_LOG:-0}" = 1 ] && access="access_log $NGINX_DIR/logs/access.log combined buffer=64k flush=20ms;"
  mkdir -p "$NGINX_DIR/logs"
  cat >"$NGINX_DIR/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $NGINX_DIR/nginx.pid;
error_log $NGINX_DIR/logs/error.log;
events { worker_connections $conns; }
http {
  $access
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
# tree_pids PID: the process and all its descendants.
tree_pids() {
  local p=$1 c
  [ -d "/proc/$p" ] || return 0
  echo "$p"
  for c in $(pgrep -P "$p" || true); do tree_pids "$c"; done
}
# cpu_ticks PID...: utime+stime of the processes, in clock ticks.
cpu_ticks() {
  local sum=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] && sum=$((sum + $(awk '{print $14+$15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$sum"
}
# wrk_measure URL ROOTPID WRK-ARGS...: "req/s p50 p99 requests cpu_us_per_req" of a wrk run,
# the CPU being the server process tree's utime+stime over the run divided by its requests.
wrk_measure() {
  local url=$1 pids t0 t1 out tck
  pids=$(tree_pids "$2")
  shift 2
  tck=$(getconf CLK_TCK)
  t0=$(cpu_ticks $pids)
  out=$(wrk --latency "$@" "$url")
  t1=$(cpu_ticks $pids)
  local rps p50 p99 reqs
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$rps $p50 $p99 $reqs $(awk -v d=$((t1 - t0)) -v n="$reqs" -v t="$tck" 'BEGIN {printf "%.1f", (n > 0 ? d * 1e6 / t / n : 0)}')"
}
