app.exe restart
echo ---服务重启成功，3秒后退出---
timeout /t 3