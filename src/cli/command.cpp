/*
 * Implements a tree of commands with flags, help texts and dispatch. execute() first adds the
 * built-in flags to the whole tree, then follows leading words down to one command, parses the
 * remaining words against that command's flags and runs its action. Parsing stores values straight
 * through the pointers held in each flag, so actions find their settings already filled in. Usage
 * and help texts are built from the same command and flag data.
 */
#include "cli/command.hpp"

#include <algorithm>
#include <ostream>
#include <sstream>

namespace kestrove::cli {

Command& Command::add(std::unique_ptr<Command> c) {
  // The parent link is what commandPath() and root() climb; a command put into subcommands
  // directly would look like a root.
  c->parent = this;
  subcommands.push_back(std::move(c));
  return *subcommands.back();
}

Command* Command::find(const std::string& word) const {
  for (const auto& c : subcommands)
    if (c->use == word) return c.get();
  return nullptr;
}

std::string Command::commandPath() const { return parent ? parent->commandPath() + " " + use : use; }

Command& Command::root() { return parent ? parent->root() : *this; }

// Returns borrowed pointers and leaves the stored order alone; the commands stay owned by
// subcommands.
std::vector<Command*> Command::sortedSubcommands() const {
  std::vector<Command*> out;
  for (const auto& c : subcommands) out.push_back(c.get());
  std::sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->use < b->use; });
  return out;
}

namespace {

// Display width of UTF-8 text: CJK and full-width characters count two columns.
std::size_t displayWidth(const std::string& s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: "é" takes two bytes and one column, "文件" six bytes
    // and four columns. The text is expected to be valid UTF-8.
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    w += n >= 3 ? 2 : 1;
    i += n;
  }
  return w;
}

struct FlagLine {
  std::string left, right;
};

std::vector<FlagLine> flagLines(Command& c) {
  std::vector<const Flag*> all;
  for (const auto& f : c.flags) all.push_back(&f);
  std::sort(all.begin(), all.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<FlagLine> out;
  for (const Flag* f : all) {
    FlagLine l;
    // Both forms put the long name at the same column: six spaces stand in for "  -p, ".
    l.left = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    if (!f->isSwitch()) l.left += " string";
    l.right = f->usage;
    if (!f->isSwitch() && !f->defValue.empty()) l.right += " (default \"" + f->defValue + "\")";
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

std::string Command::usageText() {
  std::ostringstream o;
  o << "Usage:\n";
  if (passThrough)
    o << "  " << commandPath() << " [arguments...]\n";
  else if (action || subcommands.empty())
    o << "  " << commandPath() << " [flags]\n";
  if (!subcommands.empty()) o << "  " << commandPath() << " [command]\n";
  if (!example.empty()) o << "\nExamples:\n" << example << "\n";
  if (!subcommands.empty()) {
    o << "\nAvailable Commands:\n";
    std::size_t w = 0;
    for (auto* c : sortedSubcommands()) w = std::max(w, c->use.size());
    for (auto* c : sortedSubcommands()) o << "  " << c->use << std::string(w - c->use.size() + 2, ' ') << c->shortHelp << "\n";
  }
  if (!flags.empty()) {
    o << "\nFlags:\n";
    auto lines = flagLines(*this);
    std::size_t w = 0;
    // Padding is worked out in columns, not bytes. With "  -h, --help" (12) and "  -p, --port
    // string" (19), help gets 19 - 12 + 3 = 10 spaces and both descriptions start at the same
    // column.
    for (auto& l : lines) w = std::max(w, displayWidth(l.left));
    for (auto& l : lines) o << l.left << std::string(w - displayWidth(l.left) + 3, ' ') << l.right << "\n";
  }
  if (!subcommands.empty()) o << "\nUse \"" << commandPath() << " [command] --help\" for more information about a command.\n";
  return o.str();
}

std::string Command::helpText() {
  std::string head = longHelp.empty() ? shortHelp : longHelp;
  std::string out;
  if (!head.empty()) out = head + "\n\n";
  return out + usageText();
}

namespace {

struct ParseError {
  std::string text;
};

Flag* findLong(Command& c, const std::string& name) {
  for (auto& f : c.flags)
    if (f.name == name) return &f;
  return nullptr;
}
Flag* findShort(Command& c, const std::string& s) {
  for (auto& f : c.flags)
    if (f.shorthand == s) return &f;
  return nullptr;
}

// Parses flags; returns positional arguments or an error text.
Result<std::vector<std::string>> parseFlags(Command& c, const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Everything after "--" is positional, even words that start with a dash.
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() > 2 && a.starts_with("--")) {
      std::string name = a.substr(2);
      std::optional<std::string> value;
      // "--port=80" splits into "port" and "80". "--port=" gives an empty value, which still
      // counts as given and doesn't take the next word.
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      Flag* f = findLong(c, name);
      if (!f) return fail("unknown flag: --" + name);
      // A switch takes a value only after "=", so in "--help x" the x stays positional; "=false"
      // turns the switch off.
      if (f->isSwitch()) {
        if (value && *value != "true" && *value != "false")
          return fail("invalid argument \"" + *value + "\" for \"--" + name + "\" flag: not a boolean");
        *f->toggle = !value || *value == "true";
        continue;
      }
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: --" + name);
        // The next word is taken whatever it looks like, even with a leading dash.
        value = args[++i];
      }
      *f->target = *value;
      if (f->changed) *f->changed = true;
      continue;
    }
    // A single "-" is not a flag and ends up positional.
    if (a.size() > 1 && a[0] == '-' && a != "--") {
      // One or more shorthands: -h, -p 80, -p80, -p=80.
      for (std::size_t k = 1; k < a.size(); ++k) {
        std::string s(1, a[k]);
        Flag* f = findShort(c, s);
        if (!f) return fail("unknown shorthand flag: '" + s + "' in " + a);
        if (f->isSwitch()) {
          *f->toggle = true;
          // Switches can be bundled: in "-hp80", h is set and the loop goes on to p, which takes
          // the rest, "80", as its value.
          continue;
        }
        std::string value;
        if (k + 1 < a.size()) {
          value = a.substr(k + 1);
          if (value.starts_with("=")) value.erase(0, 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return fail("flag needs an argument: '" + s + "' in " + a);
        }
        *f->target = value;
        if (f->changed) *f->changed = true;
        break;
      }
      continue;
    }
    positional.push_back(a);
  }
  return positional;
}

void addDefaultFlags(Command& c) {
  // Existing names are left alone, so a command can define its own help flag, and a repeated
  // execute() adds no duplicates. The flags point into c, so commands must stay at their address
  // afterwards.
  if (!findLong(c, "help")) c.flags.push_back({"help", "h", "", "help for " + c.use, nullptr, &c.helpRequested, {}});
  if (!c.version.empty() && !findLong(c, "version"))
    c.flags.push_back({"version", "v", "", "version for " + c.use, nullptr, &c.versionRequested, {}});
  for (auto& s : c.subcommands) addDefaultFlags(*s);
}

}  // namespace

int execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  addDefaultFlags(root);
  // Find the command: subcommand words lead; flags may come before them.
  Command* cmd = &root;
  std::vector<std::string> rest;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The "--" itself is not consumed here; it reaches parseFlags through rest, which needs it to
    // stop looking for flags.
    if (a == "--") break;
    if (a.starts_with("-")) {
      rest.push_back(a);
      // Skip the value of a text flag written as a separate word.
      Flag* f = nullptr;
      // The lookup uses the command reached so far. In "--port 80 run", a text flag port known
      // here keeps 80 from being tried as a subcommand. Parsing later uses the command finally
      // chosen.
      if (a.starts_with("--") && a.find('=') == std::string::npos) f = findLong(*cmd, a.substr(2));
      else if (a.size() == 2) f = findShort(*cmd, a.substr(1));
      if (f && !f->isSwitch() && i + 1 < args.size()) rest.push_back(args[++i]);
      continue;
    }
    Command* sub = cmd->find(a);
    // The first word that names no subcommand ends the search; it and all that follows are left
    // for parseFlags.
    if (!sub) break;
    cmd = sub;
    if (cmd->passThrough) {
      ++i;
      break;
    }
  }
  if (cmd->passThrough) {
    // Words after a pass-through command stay unparsed: "run --help x" hands its action "--help"
    // and "x".
    std::vector<std::string> pass(args.begin() + static_cast<long>(i), args.end());
    auto r = cmd->action(*cmd, pass);
    if (!r) {
      err << "Error: " << r.error().text << "\n" << cmd->usageText();
      return 1;
    }
    return 0;
  }
  rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());

  auto parsed = parseFlags(*cmd, rest);
  if (!parsed) {
    err << "Error: " << parsed.error().text << "\n" << cmd->usageText();
    return 1;
  }
  // Help comes before the check of positional words, so a stray argument doesn't block it; a flag
  // that fails to parse does.
  if (cmd->helpRequested) {
    out << cmd->helpText();
    return 0;
  }
  if (cmd->versionRequested) {
    out << cmd->use << " version " << cmd->version << "\n";
    return 0;
  }
  const auto& positional = *parsed;
  // A command that only groups others reports a mistyped subcommand here, since the word was left
  // over as positional.
  if (!positional.empty() && ((!cmd->subcommands.empty() && !cmd->action) || !cmd->acceptsArgs)) {
    err << "Error: unknown command \"" << positional[0] << "\" for \"" << cmd->commandPath() << "\"\n"
        << cmd->usageText();
    return 1;
  }
  if (!cmd->action) {
    out << cmd->helpText();
    return 0;
  }
  auto r = cmd->action(*cmd, positional);
  if (!r) {
    err << "Error: " << r.error().text << "\n" << cmd->usageText();
    // An action may set exitStatus to choose the code. A failure never ends as 0: an unset status
    // becomes 1.
    return cmd->exitStatus ? cmd->exitStatus : 1;
  }
  return cmd->exitStatus;
}

}  // namespace kestrove::cli
