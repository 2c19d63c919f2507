// The server report as sections of label/value lines; a line whose value is absent or empty
// is left out.
const present = (v) => v !== undefined && v !== null && v !== '';
const text = (v) => (typeof v === 'boolean' ? (v ? '是' : '否') : String(v));

function section(title, pairs) {
  return { title, lines: pairs.filter(([, v]) => present(v)).map(([label, v]) => ({ label, value: text(v) })) };
}

export function interfaceKind(i) {
  if (i.is_loopback) return '回环';
  if (i.is_multicast) return '多播';
  return '普通';
}

// report: the parsed JSON of GET /tool/sys-info; nowMs: the client's clock.
export function sysInfoSections(report, nowMs) {
  const r = report || {};
  const clientSeconds = Math.floor(nowMs / 1000);
  const out = [];
  out.push(section('时间', [
    ['服务器时间', r.timestamp],
    ['服务器Unix时间', r.unix],
    ['客户端时间', new Date(nowMs).toISOString()],
    ['客户端Unix时间', clientSeconds],
    ['时间差', typeof r.unix === 'number' ? `${Math.abs(r.unix - clientSeconds)}秒` : undefined],
  ]));
  out.push(section('主机', [['主机名', r.hostname]]));
  const os = r.os || {};
  out.push(section('操作系统', [['类型', os.type], ['架构', os.arch], ['系列', os.family], ['版本', os.version]]));
  const rt = r.runtime || {};
  out.push(section('运行时', [['版本', rt.version], ['任务数(线程)', rt.tasks], ['可用处理器', rt.max_procs],
    ['GC', rt.gc_enabled], ['FFI', rt.ffi_enabled]]));
  const cpu = r.cpu || {};
  out.push(section('CPU', [['核心数', cpu.cores], ['型号', cpu.model], ['频率', cpu.mhz], ['缓存', cpu.cache_size],
    ['字节序', cpu.endianness]]));
  const mem = r.system_memory || {};
  if (present(mem.total)) {
    out.push(section('系统内存', [['总量', mem.total], ['可用', mem.available], ['已用', mem.used], ['使用率', mem.used_percent]]));
  }
  const p = r.process || {};
  out.push(section('进程', [['PID', p.pid], ['PPID', p.ppid], ['工作目录', p.working_dir], ['可执行文件', p.exec_path]]));
  const u = r.user || {};
  out.push(section('用户', [['UID', u.uid], ['GID', u.gid], ['用户名', u.username], ['姓名', u.name], ['主目录', u.home_dir]]));
  const env = r.environment || {};
  if (env.variables && typeof env.variables === 'object') {
    const names = Object.keys(env.variables).sort();
    const s = section('环境变量', [['数量', env.count]]);
    for (const n of names) s.lines.push({ label: '', value: `${n}=${env.variables[n]}` });
    out.push(s);
  } else if (present(env.count)) {
    out.push(section('环境变量', [['数量', env.count], ['变量', '服务端未公开']]));
  }
  const ifs = (r.network && r.network.interfaces) || [];
  const blocks = ifs.map((i) => section(`网卡 ${i.name}`, [
    ['名称', i.name],
    ['MAC', i.mac || '无'],
    ['MTU', i.mtu],
    ['状态', i.is_up ? 'UP' : 'DOWN'],
    ['类型', interfaceKind(i)],
    ['标志', i.flags],
    ...(i.addresses || []).map((a) => ['地址', a]),
  ]));
  out.push({ title: '网络接口', lines: [], blocks });
  return out;
}
