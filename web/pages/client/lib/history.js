// Request history: records newest first, at most MAX_HISTORY_ITEMS.

export const MAX_HISTORY_ITEMS = 50;

const isRecord = (r) => r && typeof r === 'object' && !Array.isArray(r);

// The list with `record` in front, cut to the limit.
export function addHistoryEntry(history, record) {
  return [record, ...(history || []).filter(isRecord)].slice(0, MAX_HISTORY_ITEMS);
}

// Two records are the same entry when URL and headers agree.
export function historyKey(record) {
  return `${record.url ?? ''}\u0000${JSON.stringify(record.headers ?? {})}`;
}

function time(record) {
  const t = Date.parse(record.timestamp);
  return Number.isNaN(t) ? -Infinity : t;
}

// Imported entries appended to the stored ones; of two entries with the same URL and
// headers the later one in that order (the imported one) wins. The result is ordered newest
// first by timestamp (entries without one last, otherwise in their order), so that cutting
// it to the limit keeps the newest entries, not whatever happened to be at the end.
export function mergeHistory(stored, imported) {
  const byKey = new Map();
  for (const r of [...(stored || []), ...(imported || [])].filter(isRecord)) {
    const k = historyKey(r);
    byKey.delete(k);
    byKey.set(k, r);
  }
  const list = [...byKey.values()].map((r, i) => ({ r, i, t: time(r) }));
  list.sort((a, b) => (b.t - a.t) || (a.i - b.i));
  return list.slice(0, MAX_HISTORY_ITEMS).map((x) => x.r);
}
