// Saved requests, grouped in named collections: [{name, apis: [record with "name"]}].

export const DEFAULT_COLLECTION = '默认集合';

const isRecord = (r) => r && typeof r === 'object' && !Array.isArray(r);

// Collections as stored, cleaned: every entry an object with a text name and an array of
// record objects; nameless collections dropped, later duplicates of a name folded into the
// first.
export function cleanCollections(value) {
  const out = [];
  for (const c of Array.isArray(value) ? value : []) {
    if (!isRecord(c) || typeof c.name !== 'string' || !c.name) continue;
    const apis = Array.isArray(c.apis) ? c.apis.filter(isRecord) : [];
    const hit = out.find((x) => x.name === c.name);
    if (hit) hit.apis.push(...apis);
    else out.push({ name: c.name, apis });
  }
  return out;
}

// Brings the stored collections into shape: an older flat list of saved requests moves into
// the default collection, and the default collection exists when nothing else does.
// Returns {collections, current, migrated} where migrated says the flat list was taken in.
export function settleCollections(stored, savedApis, current) {
  const collections = cleanCollections(stored);
  const flat = Array.isArray(savedApis) ? savedApis.filter(isRecord) : null;
  if (flat || !collections.length) {
    let dflt = collections.find((c) => c.name === DEFAULT_COLLECTION);
    if (!dflt) {
      dflt = { name: DEFAULT_COLLECTION, apis: [] };
      collections.unshift(dflt);
    }
    if (flat) dflt.apis.push(...flat);
  }
  const cur = typeof current === 'string' && collections.some((c) => c.name === current)
    ? current
    : (collections.some((c) => c.name === DEFAULT_COLLECTION) ? DEFAULT_COLLECTION : collections[0].name);
  return { collections, current: cur, migrated: !!flat };
}

// Imported saved requests appended to a collection's list; an imported request with the name
// of one already there replaces it in place.
export function mergeApis(apis, imported) {
  const out = (apis || []).filter(isRecord).slice();
  for (const r of (imported || []).filter(isRecord)) {
    const i = r.name === undefined ? -1 : out.findIndex((x) => x.name === r.name);
    if (i >= 0) out[i] = r;
    else out.push(r);
  }
  return out;
}
