app.exe stop
app.exe uninstall
echo ---服务已删除，欢迎再次使用---
timeout /t 3