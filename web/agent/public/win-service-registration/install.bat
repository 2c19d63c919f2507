app install
app.exe start
echo ---服务启动成功，3秒后退出---
timeout /t 3