#include "mock/config.hpp"

#include <limits>
#include <memory>

#include "core/ascii.hpp"

namespace kestrove::mock {

// One "https" entry in any letter case is enough, whatever else is listed; an empty list gives
// false.
bool ListenConfig::isHttps() const {
  for (const auto& p : protocols)
    if (ascii::iequals(p, "https")) return true;
  return false;
}

namespace {

// A parsed document that keeps object members in order, duplicates included, and the
// literal text of numbers, so that the record reader can apply its own rules.
struct Member;

struct Node {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object } kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;  // string value, or the literal text of a float
  std::vector<Node> items;
  std::vector<Member> members;  // a vector may name a type completed later; a pair may not
};

struct Member {
  Member(std::string k, Node v) : first(std::move(k)), second(std::move(v)) {}
  std::string first;
  Node second;
};

// stack_ holds the open containers, innermost last. A new value goes into the top one, or becomes
// root when none is open. A callback that returns false stops the parse.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Node root;
  std::string error;

  bool null() override { return put(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::Bool, n.b = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.kind = Node::Kind::Int, n.i = v;
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.kind = Node::Kind::Uint, n.u = v;
    return put(std::move(n));
  }
  bool number_float(number_float_t v, const string_t& raw) override {
    Node n;
    // The text is kept so that an error can quote 1.50 as written. Integers too large for 64 bits
    // also arrive through this callback, not through the integer ones.
    n.kind = Node::Kind::Float, n.f = v, n.s = raw;
    return put(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::String, n.s = std::move(v);
    return put(std::move(n));
  }
  // Binary values come from formats such as CBOR, not from JSON text, so none is expected here.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Node n;
    n.kind = Node::Kind::Object;
    return open(std::move(n));
  }
  bool key(string_t& k) override {
    // Waits for the value, which the next callback brings. place uses the key up as soon as a
    // nested object opens, before that object's own keys can overwrite it.
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() override {
    // Only the pointer is dropped; the node itself has been in its parent since it was opened.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Node n;
    n.kind = Node::Kind::Array;
    return open(std::move(n));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // The message is stored because the parser itself reports just false to parseMockConfig.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto p = error.find("] "); error.starts_with("[json.exception") && p != std::string::npos) error.erase(0, p + 2);
    return false;
  }

 private:
  // Returns the address of the node where it finally rests, not of the argument, because open puts
  // that address on the stack for later children.
  Node* place(Node&& n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* top = stack_.back();
    if (top->kind == Node::Kind::Array) {
      top->items.push_back(std::move(n));
      return &top->items.back();
    }
    top->members.emplace_back(std::move(pendingKey_), std::move(n));
    return &top->members.back().second;
  }
  // For values that are complete on arrival: they are stored but never pushed, since nothing can
  // be added to them.
  bool put(Node&& n) {
    place(std::move(n));
    return true;
  }
  // The depth counts containers already open: with kMaxJsonDepth of them open, one more is
  // refused, while a plain value still fits. The node is placed in its parent before it is pushed,
  // so its children are written straight into the tree.
  bool open(Node&& n) {
    // The tree is walked (read, converted, destroyed) by recursion: its depth is bounded here.
    if (stack_.size() >= kMaxJsonDepth) {
      error = "parse error: the document nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    // Pointers into the vectors stay valid: a container is only appended to while it is on
    // top of the stack, and the nodes below it on the stack are not touched until it closes.
    stack_.push_back(place(std::move(n)));
    return true;
  }
  std::vector<Node*> stack_;
  std::string pendingKey_;
};

// Supplies the words for error texts. The three number kinds share one name because a JSON author
// sees only numbers.
const char* kindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return "bool";
    case Node::Kind::Int:
    case Node::Kind::Uint:
    case Node::Kind::Float: return "number";
    case Node::Kind::String: return "string";
    case Node::Kind::Array: return "array";
    case Node::Kind::Object: return "object";
  }
  return "value";
}

// Carries the finished message up through the nested read calls, so that none of them has to pass
// a result along.
struct DecodeError {
  std::string text;
};

[[noreturn]] void mismatch(const Node& n, const std::string& field, const char* type) {
  std::string lit;
  // Only floats are quoted: 1.5 read for an int field a.b gives "json: cannot unmarshal number 1.5
  // into field a.b of type int", while a string shows as just "string".
  if (n.kind == Node::Kind::Float) lit = " " + n.s;
  throw DecodeError{"json: cannot unmarshal " + std::string(kindName(n)) + lit + " into field " + field + " of type " + type};
}

// Converts free-form parts of the configuration, which have no fixed shape. Numbers of each kind
// become double, so 1 and 1.0 give the same Value; integers beyond 2^53 are rounded to the nearest
// double.
Value toValue(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return Value(nullptr);
    case Node::Kind::Bool: return Value(n.b);
    case Node::Kind::Int: return Value(static_cast<double>(n.i));
    case Node::Kind::Uint: return Value(static_cast<double>(n.u));
    case Node::Kind::Float: return Value(n.f);
    case Node::Kind::String: return Value(n.s);
    case Node::Kind::Array: {
      Value v = Value::array();
      for (const auto& e : n.items) v.push_back(toValue(e));
      return v;
    }
    case Node::Kind::Object: {
      Value v = Value::object();
      for (const auto& [k, e] : n.members) v[k] = toValue(e);  // a later duplicate wins
      return v;
    }
  }
  return Value();
}

// Null leaves out as it is, so a default set by the struct survives "name": null. The bool and
// integer readers below keep the same rule.
void read(const Node& n, std::string& out, const std::string& f) {
  if (n.kind == Node::Kind::Null) return;
  if (n.kind != Node::Kind::String) mismatch(n, f, "string");
  out = n.s;
}
void read(const Node& n, bool& out, const std::string& f) {
  if (n.kind == Node::Kind::Null) return;
  if (n.kind != Node::Kind::Bool) mismatch(n, f, "bool");
  out = n.b;
}
void read(const Node& n, int64_t& out, const std::string& f) {
  if (n.kind == Node::Kind::Null) return;
  // Negative integers arrive as Int and fit as they are. The others arrive as Uint and are taken
  // up to 9223372036854775807; one more is a mismatch, and so is any float, even 5.0.
  if (n.kind == Node::Kind::Int) {
    out = n.i;
  } else if (n.kind == Node::Kind::Uint && n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(n.u);
  } else {
    mismatch(n, f, "int");
  }
}
// Any kind is acceptable here, null included, so nothing can mismatch and the field name is not
// needed.
void read(const Node& n, Value& out, const std::string&) { out = toValue(n); }

template <class T>
void read(const Node& n, std::vector<T>& out, const std::string& f) {
  if (n.kind == Node::Kind::Null) {
    out.clear();
    return;
  }
  if (n.kind != Node::Kind::Array) mismatch(n, f, "list");
  // A list given twice is replaced, not extended: [1,2] followed by [3] under the same name leaves
  // one element.
  out.clear();
  for (const auto& e : n.items) {
    // The element exists before it is read, so a null in the list yields a default element instead
    // of being dropped: ["a",null] read as strings gives "a" and "".
    out.emplace_back();
    // Struct readers declared further down are still found, because the Node argument makes the
    // lookup at instantiation search this namespace. Elements report under the name of the list,
    // without an index.
    read(e, out.back(), f);
  }
}

template <class T>
void read(const Node& n, std::map<std::string, T>& out, const std::string& f) {
  if (n.kind == Node::Kind::Null) {
    out.clear();
    return;
  }
  if (n.kind != Node::Kind::Object) mismatch(n, f, "map");
  // Entries are added to what is there, as a decoder filling an existing map does.
  for (const auto& [k, e] : n.members) {
    // Starts fresh for each entry, so a key given again replaces its old value whole: {"a":"1"}
    // followed by {"a":"2","b":"3"} for the same map leaves a as "2" and b as "3".
    T v{};
    read(e, v, f);
    out[k] = std::move(v);
  }
}

template <class T>
void read(const Node& n, std::optional<T>& out, const std::string& f) {
  // Null makes the field absent again, unlike in the plain readers, where it changes nothing.
  if (n.kind == Node::Kind::Null) {
    out.reset();
    return;
  }
  // A value already there is kept and read into. For a struct given twice, fields set only by the
  // first copy therefore survive the second.
  if (!out) out.emplace();
  read(n, *out, f);
}

// Calls set(name, node) for each member of an object with the field name it resolves to:
// the exact name when there is one, else the first name equal ignoring case.
template <class Set>
void readObject(const Node& n, const std::string& f, std::initializer_list<const char*> names, Set&& set) {
  if (n.kind == Node::Kind::Null) return;
  if (n.kind != Node::Kind::Object) mismatch(n, f, "object");
  // Members are taken in document order, so when two of them resolve to one field, the later is
  // read on top of the earlier.
  for (const auto& [k, v] : n.members) {
    const char* hit = nullptr;
    for (const char* name : names)
      if (k == name) {
        hit = name;
        break;
      }
    // The second pass runs only when no listed name matched exactly, so "Host" finds "host" but
    // can never displace an exact hit.
    if (!hit)
      for (const char* name : names)
        if (ascii::iequals(k, name)) {
          hit = name;
          break;
        }
    // Unknown members are skipped without an error. set gets the listed spelling, not the
    // document's, which is why the readers below can compare with ==. The field name is built from
    // it too: "PORT" inside "Listen" is reported as listen.port.
    if (hit) set(std::string_view(hit), v, f.empty() ? std::string(hit) : f + "." + hit);
  }
}

// In this and the other struct readers the final else stands for the last name in the list. A name
// added to the list needs a branch of its own, or its value would land in that last field.
void read(const Node& n, ListenConfig& c, const std::string& f) {
  readObject(n, f, {"host", "port", "protocols", "cert_file", "key_file"}, [&](std::string_view k, const Node& v, const std::string& p) {
    if (k == "host") read(v, c.host, p);
    else if (k == "port") read(v, c.port, p);
    else if (k == "protocols") read(v, c.protocols, p);
    else if (k == "cert_file") read(v, c.certFile, p);
    else read(v, c.keyFile, p);
  });
}

void read(const Node& n, StaticConfig& c, const std::string& f) {
  readObject(n, f, {"mount", "dir", "download", "index_files", "headers", "allow_methods"},
             [&](std::string_view k, const Node& v, const std::string& p) {
               if (k == "mount") read(v, c.mount, p);
               else if (k == "dir") read(v, c.dir, p);
               else if (k == "download") read(v, c.download, p);
               else if (k == "index_files") read(v, c.indexFiles, p);
               else if (k == "headers") read(v, c.headers, p);
               else read(v, c.allowMethods, p);
             });
}

void read(const Node& n, RouteMatchCondition& c, const std::string& f) {
  readObject(n, f, {"headers", "query", "body"}, [&](std::string_view k, const Node& v, const std::string& p) {
    if (k == "headers") read(v, c.headers, p);
    else if (k == "query") read(v, c.query, p);
    else read(v, c.body, p);
  });
}

void read(const Node& n, ExtractConf& c, const std::string& f) {
  readObject(n, f, {"from", "rules"}, [&](std::string_view k, const Node& v, const std::string& p) {
    if (k == "from") read(v, c.from, p);
    else read(v, c.rules, p);
  });
}

void read(const Node& n, CookieConf& c, const std::string& f) {
  readObject(n, f, {"name", "value", "path", "domain", "expires", "max_age", "secure", "http_only", "same_site"},
             [&](std::string_view k, const Node& v, const std::string& p) {
               if (k == "name") read(v, c.name, p);
               else if (k == "value") read(v, c.value, p);
               else if (k == "path") read(v, c.path, p);
               else if (k == "domain") read(v, c.domain, p);
               else if (k == "expires") read(v, c.expires, p);
               else if (k == "max_age") read(v, c.maxAge, p);
               else if (k == "secure") read(v, c.secure, p);
               else if (k == "http_only") read(v, c.httpOnly, p);
               else read(v, c.sameSite, p);
             });
}

void read(const Node& n, ChunkConfig& c, const std::string& f) {
  readObject(n, f, {"data", "delay_ms"}, [&](std::string_view k, const Node& v, const std::string& p) {
    if (k == "data") read(v, c.data, p);
    else read(v, c.delayMs, p);
  });
}

void read(const Node& n, CounterConfig& c, const std::string& f) {
  readObject(n, f, {"key", "reset", "max", "loop"}, [&](std::string_view k, const Node& v, const std::string& p) {
    if (k == "key") read(v, c.key, p);
    else if (k == "reset") read(v, c.reset, p);
    else if (k == "max") read(v, c.max, p);
    else read(v, c.loop, p);
  });
}

void read(const Node& n, RouteResponse& c, const std::string& f) {
  readObject(n, f,
             {"status", "headers", "body", "file", "delay_ms", "speed_kbps", "buffered", "cookies", "when", "template",
              "compress", "chunks", "counter", "probability", "fault", "fault_ms"},
             [&](std::string_view k, const Node& v, const std::string& p) {
               if (k == "status") read(v, c.status, p);
               else if (k == "headers") read(v, c.headers, p);
               else if (k == "body") read(v, c.body, p);
               else if (k == "file") read(v, c.file, p);
               else if (k == "delay_ms") read(v, c.delayMs, p);
               else if (k == "speed_kbps") read(v, c.speedKbps, p);
               else if (k == "buffered") read(v, c.buffered, p);
               else if (k == "cookies") read(v, c.cookies, p);
               else if (k == "when") read(v, c.when, p);
               else if (k == "template") read(v, c.templatePath, p);
               else if (k == "compress") read(v, c.compress, p);
               else if (k == "chunks") read(v, c.chunks, p);
               else if (k == "counter") read(v, c.counter, p);
               else if (k == "fault") read(v, c.fault, p);
               else if (k == "fault_ms") read(v, c.faultMs, p);
               else read(v, c.probability, p);
             });
}

// Each struct level adds one name to the field path and lists add none, so a bad status in any
// response of any rule is reported as routes.responses.status.
void read(const Node& n, RouteRule& c, const std::string& f) {
  readObject(n, f, {"method", "path", "match", "extract", "when", "responses"},
             [&](std::string_view k, const Node& v, const std::string& p) {
               if (k == "method") read(v, c.method, p);
               else if (k == "path") read(v, c.path, p);
               else if (k == "match") read(v, c.match, p);
               else if (k == "extract") read(v, c.extract, p);
               else if (k == "when") read(v, c.when, p);
               else read(v, c.responses, p);
             });
}

void read(const Node& n, WebsocketConfig& c, const std::string& f) {
  readObject(n, f, {"path", "script", "match"}, [&](std::string_view k, const Node& v, const std::string& p) {
    if (k == "path") read(v, c.path, p);
    else if (k == "script") {
      // Steps are objects; anything else in the list is a type mismatch.
      if (v.kind != Node::Kind::Null && v.kind != Node::Kind::Array) mismatch(v, p, "list");
      // A null script has no items, so it ends up empty just as [] does.
      c.script.clear();
      for (const auto& e : v.items) {
        // The steps are looped over here because the general list reader would take a number or a
        // string as a Value without complaint.
        if (e.kind != Node::Kind::Object && e.kind != Node::Kind::Null) mismatch(e, p, "map");
        // A null step is kept as a null entry, so the later steps keep their positions.
        c.script.push_back(e.kind == Node::Kind::Null ? Value(nullptr) : toValue(e));
      }
    } else read(v, c.match, p);
  });
}

void read(const Node& n, SseEvent& c, const std::string& f) {
  readObject(n, f, {"id", "event", "data", "retry", "delay_ms"}, [&](std::string_view k, const Node& v, const std::string& p) {
    if (k == "id") read(v, c.id, p);
    else if (k == "event") read(v, c.event, p);
    else if (k == "data") read(v, c.data, p);
    else if (k == "retry") read(v, c.retry, p);
    else read(v, c.delayMs, p);
  });
}

void read(const Node& n, SseConfig& c, const std::string& f) {
  readObject(n, f, {"path", "events", "repeat", "method", "match", "headers", "status", "cookies"},
             [&](std::string_view k, const Node& v, const std::string& p) {
               if (k == "path") read(v, c.path, p);
               else if (k == "events") read(v, c.events, p);
               else if (k == "repeat") read(v, c.repeat, p);
               else if (k == "method") read(v, c.method, p);
               else if (k == "match") read(v, c.match, p);
               else if (k == "headers") read(v, c.headers, p);
               else if (k == "status") read(v, c.status, p);
               else read(v, c.cookies, p);
             });
}

void read(const Node& n, LogConfig& c, const std::string& f) {
  readObject(n, f, {"enable", "dir", "max_size", "max_files", "format"}, [&](std::string_view k, const Node& v, const std::string& p) {
    if (k == "enable") read(v, c.enable, p);
    else if (k == "dir") read(v, c.dir, p);
    else if (k == "max_size") read(v, c.maxSize, p);
    else if (k == "max_files") read(v, c.maxFiles, p);
    else read(v, c.format, p);
  });
}

void read(const Node& n, JournalConfig& c, const std::string& f) {
  readObject(n, f, {"max_entries", "max_bytes", "max_body"}, [&](std::string_view k, const Node& v, const std::string& p) {
    if (k == "max_entries") read(v, c.maxEntries, p);
    else if (k == "max_bytes") read(v, c.maxBytes, p);
    else read(v, c.maxBody, p);
  });
}

void read(const Node& n, MockConfig& c, const std::string& f) {
  readObject(n, f, {"listen", "static", "routes", "websockets", "sse", "log", "journal"},
             [&](std::string_view k, const Node& v, const std::string& p) {
    if (k == "listen") read(v, c.listen, p);
    else if (k == "journal") read(v, c.journal, p);
    else if (k == "static") read(v, c.statics, p);
    else if (k == "routes") read(v, c.routes, p);
    else if (k == "websockets") read(v, c.websockets, p);
    else if (k == "sse") read(v, c.sse, p);
    else read(v, c.log, p);
  });
}

}  // namespace

Result<MockConfig> parseMockConfig(std::string_view text) {
  TreeBuilder tb;
  // The final true makes the parser strict: text left over after the document is an error instead
  // of being ignored.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &tb, nlohmann::json::input_format_t::json, true);
  // The fallback text covers a parse stopped by a callback that set no message.
  if (!ok) return fail(tb.error.empty() ? "invalid JSON" : tb.error);
  MockConfig cfg;
  try {
    // Checked here because readObject's message would show an empty field name for the document
    // itself. A null document passes and gives the default configuration.
    if (tb.root.kind != Node::Kind::Null && tb.root.kind != Node::Kind::Object)
      throw DecodeError{std::string("json: cannot unmarshal ") + kindName(tb.root) + " into the configuration object"};
    read(tb.root, cfg, "");
  } catch (const DecodeError& e) {
    // The partly filled cfg is dropped, so a caller gets either a whole configuration or just the
    // error text.
    return fail(e.text);
  }
  return cfg;
}

}  // namespace kestrove::mock
