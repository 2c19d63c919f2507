document.getElementById('app').textContent = 'Lumbra HTTP 工作台';
