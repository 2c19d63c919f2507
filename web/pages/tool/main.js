document.getElementById('app').textContent = 'Lumbra 工具箱';
