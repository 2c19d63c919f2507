// The example scripts of the 脚本 tab's menus.
export const EXAMPLES = {
  preRequest: {
    动态签名: `// 用 HMAC-SHA256 对"方法 + URL + 时间戳"签名，签名和时间戳放进请求头。
// 密钥取自变量 secret。
async function preRequest(request) {
  const { utils } = request;
  if (!crypto.subtle) {
    utils.warn('当前页面不是安全上下文（https 或 localhost），无法计算 HMAC');
    return request;
  }
  const timestamp = Date.now().toString();
  const secret = utils.getVariable('secret') || 'demo-secret';
  const enc = new TextEncoder();
  const key = await crypto.subtle.importKey('raw', enc.encode(secret), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const mac = await crypto.subtle.sign('HMAC', key, enc.encode(request.method + '\\n' + request.url + '\\n' + timestamp));
  request.headers['X-Timestamp'] = timestamp;
  request.headers['X-Signature'] = [...new Uint8Array(mac)].map((b) => b.toString(16).padStart(2, '0')).join('');
  utils.info('签名:', request.headers['X-Signature']);
  return request;
}
`,
    添加时间戳: `// 给请求加上时间戳请求头和查询参数 _t。
function preRequest(request) {
  const now = Date.now();
  request.headers['X-Timestamp'] = String(now);
  request.url += (request.url.includes('?') ? '&' : '?') + '_t=' + now;
  request.utils.log('已添加时间戳', now);
  return request;
}
`,
    动态Token: `// 从变量 token 取出令牌，作为 Bearer 令牌发送。
function preRequest(request) {
  const token = request.utils.getVariable('token');
  if (token) {
    request.headers['Authorization'] = 'Bearer ' + token;
    request.utils.success('已使用变量 token');
  } else {
    request.utils.warn('变量 token 未设置');
  }
  return request;
}
`,
    环境切换: `// 按变量 env（dev、test、prod）替换请求的地址部分。
const HOSTS = {
  dev: 'http://localhost:8080',
  test: 'https://test.example.com',
  prod: 'https://api.example.com',
};

function preRequest(request) {
  const env = request.utils.getVariable('env') || 'dev';
  const base = HOSTS[env] || HOSTS.dev;
  request.url = request.url.replace(/^[a-z]+:\\/\\/[^/]+/i, base);
  request.utils.info('当前环境:', env, '→', request.url);
  return request;
}
`,
  },
  postResponse: {
    提取Token: `// 从 JSON 响应中取出令牌，保存为变量 token 和全局请求头 Authorization。
function postResponse(response) {
  const data = response.json || {};
  const token = data.token || data.access_token || (data.data && data.data.token);
  if (token) {
    response.utils.setVariable('token', token);
    response.utils.setGlobalHeader('Authorization', 'Bearer ' + token);
  } else {
    response.utils.warn('响应中没有找到 token');
  }
  return response;
}
`,
    日志记录: `// 在控制台记录响应的概要。
function postResponse(response) {
  const { utils } = response;
  utils.info('状态:', response.status, response.statusText);
  utils.info('耗时:', response.duration + 'ms', '类型:', response.contentType || '未指定');
  utils.log('响应头:', response.headers);
  utils.log('响应体长度:', response.body.length);
  return response;
}
`,
    自动保存变量: `// 把 JSON 响应第一层的文本和数字字段保存为变量 resp_字段名。
function postResponse(response) {
  const data = response.json;
  if (!data || typeof data !== 'object' || Array.isArray(data)) {
    response.utils.warn('响应不是 JSON 对象');
    return response;
  }
  for (const [key, value] of Object.entries(data)) {
    if (typeof value === 'string' || typeof value === 'number' || typeof value === 'boolean') {
      response.utils.setVariable('resp_' + key, value);
    }
  }
  return response;
}
`,
  },
};
