/*
 * Generates completion scripts for bash, zsh and fish from a live command tree. Each generator
 * flattens the tree with collect, writes lookup tables keyed by the path of command words, and
 * adds the code that hooks them into the shell. When the user asks for completions, the script
 * walks the words already typed, extends the path with the subcommands it recognises, skips flag
 * values and takes its candidates from the tables. The keys written here and the path built by the
 * shell code must therefore have exactly the same form.
 */
#include <functional>
#include <sstream>

#include "cli/command.hpp"

namespace kestrove::cli {

namespace {

struct Node {
  std::string key;  // command words below the root joined by blanks; "" for the root
  // Points into the tree given to the generator, so a node is valid only while that tree stays
  // alive and unchanged.
  Command* cmd;
};

// Goes depth first, a parent before its children, which come in name order. The root has the empty
// key, and testing for it avoids a leading blank: the first level gives "completion", the next
// "completion bash".
void collect(Command& c, const std::string& key, std::vector<Node>& out) {
  out.push_back({key, &c});
  for (auto* s : c.sortedSubcommands()) collect(*s, key.empty() ? s->use : key + " " + s->use, out);
}

// bash and fish split the joined text at blanks again, so the words themselves must not contain
// any.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

std::vector<std::string> subWords(Command& c) {
  std::vector<std::string> w;
  for (auto* s : c.sortedSubcommands()) w.push_back(s->use);
  return w;
}

// With valuedOnly the list keeps just the flags that consume the next word, which the scripts need
// to tell a flag value from a command word. A text flag port with shorthand p yields --port and
// -p; a switch yields nothing.
std::vector<std::string> flagWords(Command& c, bool valuedOnly) {
  std::vector<std::string> w;
  for (const auto& f : c.flags) {
    if (valuedOnly && f.isSwitch()) continue;
    w.push_back("--" + f.name);
    if (!f.shorthand.empty()) w.push_back("-" + f.shorthand);
  }
  return w;
}

// Single quotes for shell words.
std::string sq(const std::string& s) {
  // A quote cannot be escaped inside shell single quotes, so the string is closed, an escaped
  // quote added and a new string opened: it's becomes 'it'\''s'.
  std::string o = "'";
  for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return o + "'";
}

// Single quotes for fish, which escapes quotes and backslashes inside them.
std::string fq(const std::string& s) {
  std::string o = "'";
  for (char c : s) {
    // Both characters stay inside the string and gain a backslash: it's becomes 'it\'s' and a\b
    // becomes 'a\\b'.
    if (c == '\\' || c == '\'') o += '\\';
    o += c;
  }
  return o + "'";
}

}  // namespace

// The tables are functions that echo a blank-separated list. A path without an entry prints
// nothing, so the loops over the result simply do not run.
std::string bashCompletion(Command& root) {
  std::vector<Node> nodes;
  collect(root, "", nodes);
  const std::string fn = "__" + root.use;
  std::ostringstream o;
  o << "# bash completion for " << root.use << "\n";
  o << "# Load with: source <(" << root.use << " completion bash)\n\n";
  o << fn << "_subs() {\n  case \"$1\" in\n";
  for (auto& n : nodes)
    if (!n.cmd->subcommands.empty()) o << "    " << sq(n.key) << ") echo " << sq(join(subWords(*n.cmd))) << " ;;\n";
  o << "  esac\n}\n\n";
  o << fn << "_flags() {\n  case \"$1\" in\n";
  for (auto& n : nodes)
    if (!n.cmd->passThrough) o << "    " << sq(n.key) << ") echo " << sq(join(flagWords(*n.cmd, false))) << " ;;\n";
  o << "  esac\n}\n\n";
  o << fn << "_valued() {\n  case \"$1\" in\n";
  for (auto& n : nodes)
    if (!n.cmd->passThrough && !flagWords(*n.cmd, true).empty())
      o << "    " << sq(n.key) << ") echo " << sq(join(flagWords(*n.cmd, true))) << " ;;\n";
  o << "  esac\n}\n\n";
  o << fn << "_choices() {\n  case \"$1|$2\" in\n";
  for (auto& n : nodes)
    for (auto& f : n.cmd->flags)
      if (!f.choices.empty()) {
        // The bar inside the quotes is a literal separator between path and flag, while the
        // unquoted one separates case alternatives. The auth flag of server gives
        // 'server|--auth'|'server|-a', so both spellings find the same choices.
        std::string pat = sq(n.key + "|--" + f.name);
        if (!f.shorthand.empty()) pat += "|" + sq(n.key + "|-" + f.shorthand);
        o << "    " << pat << ") echo " << sq(join(f.choices)) << " ;;\n";
      }
  o << "  esac\n}\n\n";
  o << fn << "_passthrough() {\n  case \"$1\" in\n";
  for (auto& n : nodes)
    if (n.cmd->passThrough) o << "    " << sq(n.key) << ") return 0 ;;\n";
  // A case without a matching pattern ends with status 0, which would make each path look like a
  // pass-through command; hence the explicit return 1.
  o << "  esac\n  return 1\n}\n\n";
  // For "kestrove server --auth " the walk sets path to server, finds --auth among the valued
  // flags and remembers it in valueOf, so the choices none, basic and token are offered. A word of
  // the form --flag=value carries its value along and skips nothing. Below a pass-through command
  // COMPREPLY stays empty, and "-o default" then lets bash complete file names.
  o << "_" << root.use << "() {\n"
    << "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
    << "  local path=\"\" valueOf=\"\" w i sub\n"
    << "  COMPREPLY=()\n"
    << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
    << "    w=\"${COMP_WORDS[i]}\"\n"
    << "    if " << fn << "_passthrough \"$path\"; then return 0; fi\n"
    << "    if [[ -n \"$valueOf\" ]]; then valueOf=\"\"; continue; fi\n"
    << "    case \"$w\" in\n"
    << "      --) break ;;\n"
    << "      -*=*) ;;\n"
    << "      -*)\n"
    << "        for sub in $(" << fn << "_valued \"$path\"); do\n"
    << "          [[ \"$w\" == \"$sub\" ]] && valueOf=\"$w\"\n"
    << "        done ;;\n"
    << "      *)\n"
    << "        for sub in $(" << fn << "_subs \"$path\"); do\n"
    << "          if [[ \"$w\" == \"$sub\" ]]; then path=\"${path:+$path }$w\"; break; fi\n"
    << "        done ;;\n"
    << "    esac\n"
    << "  done\n"
    << "  if " << fn << "_passthrough \"$path\"; then return 0; fi\n"
    << "  if [[ -n \"$valueOf\" ]]; then\n"
    << "    COMPREPLY=($(compgen -W \"$(" << fn << "_choices \"$path\" \"$valueOf\")\" -- \"$cur\"))\n"
    << "    return 0\n"
    << "  fi\n"
    << "  if [[ \"$cur\" == -* ]]; then\n"
    << "    COMPREPLY=($(compgen -W \"$(" << fn << "_flags \"$path\")\" -- \"$cur\"))\n"
    << "  else\n"
    << "    COMPREPLY=($(compgen -W \"$(" << fn << "_subs \"$path\")\" -- \"$cur\"))\n"
    << "  fi\n"
    << "}\n\n"
    << "complete -o default -F _" << root.use << " " << root.use << "\n";
  return o.str();
}

// Unlike the bash tables, these functions return their lists in the array reply. The completion
// function declares it local, and zsh's dynamic scoping lets the helpers it calls fill that same
// array.
std::string zshCompletion(Command& root) {
  std::vector<Node> nodes;
  collect(root, "", nodes);
  const std::string fn = "__" + root.use;
  std::ostringstream o;
  o << "#compdef " << root.use << "\n";
  o << "# zsh completion for " << root.use << "\n";
  o << "# Load with: source <(" << root.use << " completion zsh)\n\n";
  // Wraps the entries that body writes to the same stream in a function selecting on the path
  // alone. The choices and passthrough tables are written out separately because one selects on
  // path and flag and the other answers by exit status.
  auto table = [&](const std::string& name, auto&& body) {
    o << fn << "_" << name << "() {\n  case \"$1\" in\n";
    body();
    o << "  esac\n}\n\n";
  };
  table("subs", [&] {
    for (auto& n : nodes) {
      if (n.cmd->subcommands.empty()) continue;
      o << "    " << sq(n.key) << ") reply=(";
      // _describe expects "word:description". The walk cuts each entry at its first colon before
      // comparing it with a typed word.
      for (auto* s : n.cmd->sortedSubcommands()) o << " " << sq(s->use + ":" + s->shortHelp);
      o << " ) ;;\n";
    }
    // Clears the array for a path without an entry; otherwise reply would still hold the list of
    // the previous lookup.
    o << "    *) reply=() ;;\n";
  });
  table("flags", [&] {
    for (auto& n : nodes) {
      if (n.cmd->passThrough) continue;
      o << "    " << sq(n.key) << ") reply=(";
      for (auto& f : n.cmd->flags) {
        o << " " << sq("--" + f.name + ":" + f.usage);
        if (!f.shorthand.empty()) o << " " << sq("-" + f.shorthand + ":" + f.usage);
      }
      o << " ) ;;\n";
    }
    o << "    *) reply=() ;;\n";
  });
  table("valued", [&] {
    for (auto& n : nodes)
      if (!n.cmd->passThrough && !flagWords(*n.cmd, true).empty()) {
        o << "    " << sq(n.key) << ") reply=(";
        // These entries carry no description because the walk compares them whole with the typed
        // word.
        for (auto& w : flagWords(*n.cmd, true)) o << " " << sq(w);
        o << " ) ;;\n";
      }
    o << "    *) reply=() ;;\n";
  });
  o << fn << "_choices() {\n  case \"$1|$2\" in\n";
  for (auto& n : nodes)
    for (auto& f : n.cmd->flags)
      if (!f.choices.empty()) {
        std::string pat = sq(n.key + "|--" + f.name);
        if (!f.shorthand.empty()) pat += "|" + sq(n.key + "|-" + f.shorthand);
        o << "    " << pat << ") reply=(";
        for (auto& c : f.choices) o << " " << sq(c);
        o << " ) ;;\n";
      }
  o << "    *) reply=() ;;\n  esac\n}\n\n";
  o << fn << "_passthrough() {\n  case \"$1\" in\n";
  for (auto& n : nodes)
    if (n.cmd->passThrough) o << "    " << sq(n.key) << ") return 0 ;;\n";
  o << "  esac\n  return 1\n}\n\n";
  // zsh arrays start at 1 and words[1] is the program, so the walk begins at 2, where the bash
  // version begins at 1. At the end, funcstack tells the two ways of loading apart: run as the
  // autoloaded completion function, the script calls it at once; sourced, it registers it with
  // compdef.
  o << "_" << root.use << "() {\n"
    << "  local path=\"\" valueOf=\"\" w i s\n"
    << "  local -a reply\n"
    << "  for ((i = 2; i < CURRENT; i++)); do\n"
    << "    w=\"${words[i]}\"\n"
    << "    if " << fn << "_passthrough \"$path\"; then _files; return; fi\n"
    << "    if [[ -n \"$valueOf\" ]]; then valueOf=\"\"; continue; fi\n"
    << "    case \"$w\" in\n"
    << "      --) break ;;\n"
    << "      -*=*) ;;\n"
    << "      -*) " << fn << "_valued \"$path\"; for s in $reply; do [[ \"$w\" == \"$s\" ]] && valueOf=\"$w\"; done ;;\n"
    << "      *) " << fn << "_subs \"$path\"; for s in $reply; do if [[ \"$w\" == \"${s%%:*}\" ]]; then path=\"${path:+$path }$w\"; break; fi; done ;;\n"
    << "    esac\n"
    << "  done\n"
    << "  if " << fn << "_passthrough \"$path\"; then _files; return; fi\n"
    << "  if [[ -n \"$valueOf\" ]]; then " << fn << "_choices \"$path\" \"$valueOf\"; compadd -a reply; return; fi\n"
    << "  if [[ \"${words[CURRENT]}\" == -* ]]; then\n"
    << "    " << fn << "_flags \"$path\"; _describe -t flags 'flags' reply\n"
    << "  else\n"
    << "    " << fn << "_subs \"$path\"; _describe -t commands 'commands' reply\n"
    << "  fi\n"
    << "}\n\n"
    << "if [[ \"$funcstack[1]\" == \"_" << root.use << "\" ]]; then\n"
    << "  _" << root.use << " \"$@\"\n"
    << "else\n"
    << "  compdef _" << root.use << " " << root.use << "\n"
    << "fi\n";
  return o.str();
}

// fish gets one complete rule per candidate, each guarded by a condition on the current path.
// __<prog>_path computes that path and sets skip after a valued flag, so "kestrove server --port
// 9000" still gives "server". The trim removes the leading blank that the first word would get
// from the empty path.
std::string fishCompletion(Command& root) {
  std::vector<Node> nodes;
  collect(root, "", nodes);
  const std::string prog = root.use;
  std::ostringstream o;
  o << "# fish completion for " << prog << "\n";
  o << "# Load with: " << prog << " completion fish | source\n\n";
  // The command words typed so far (flags and their values left out).
  o << "function __" << prog << "_path\n"
    << "    set -l words (commandline -opc)\n"
    << "    set -e words[1]\n"
    << "    set -l path\n"
    << "    set -l skip 0\n"
    << "    for w in $words\n"
    << "        if test $skip -eq 1\n"
    << "            set skip 0\n"
    << "            continue\n"
    << "        end\n"
    << "        switch $w\n"
    << "            case '-*=*'\n"
    << "            case '-*'\n"
    << "                if contains -- $w (__" << prog << "_valued \"$path\")\n"
    << "                    set skip 1\n"
    << "                end\n"
    << "            case '*'\n"
    << "                if contains -- $w (__" << prog << "_subs \"$path\")\n"
    << "                    set path (string trim -- \"$path $w\")\n"
    << "                end\n"
    << "        end\n"
    << "    end\n"
    << "    echo $path\n"
    << "end\n\n";
  o << "function __" << prog << "_subs\n    switch \"$argv[1]\"\n";
  for (auto& n : nodes)
    if (!n.cmd->subcommands.empty()) {
      // printf with no further arguments would still print an empty line, so commands with an
      // empty list get no case at all.
      o << "        case " << fq(n.key) << "\n            printf '%s\\n'";
      for (auto& w : subWords(*n.cmd)) o << " " << fq(w);
      o << "\n";
    }
  o << "    end\nend\n\n";
  o << "function __" << prog << "_valued\n    switch \"$argv[1]\"\n";
  for (auto& n : nodes)
    if (!n.cmd->passThrough && !flagWords(*n.cmd, true).empty()) {
      o << "        case " << fq(n.key) << "\n            printf '%s\\n'";
      for (auto& w : flagWords(*n.cmd, true)) o << " " << fq(w);
      o << "\n";
    }
  o << "    end\nend\n\n";
  o << "function __" << prog << "_at\n    test (__" << prog << "_path) = \"$argv[1]\"\nend\n\n";
  // Turns file completion off for the program as a whole; the rules with -F at the end turn it on
  // again for pass-through commands.
  o << "complete -c " << prog << " -f\n";
  for (auto& n : nodes) {
    // Quoted twice because fish parses the text twice, first as an argument of complete and again
    // when it runs the condition. For server the result is -n '__kestrove_at \'server\''.
    std::string cond = "-n " + fq("__" + prog + "_at " + fq(n.key));
    if (n.cmd->passThrough) continue;
    for (auto* s : n.cmd->sortedSubcommands())
      o << "complete -c " << prog << " " << cond << " -a " << fq(s->use) << " -d " << fq(s->shortHelp) << "\n";
    for (auto& f : n.cmd->flags) {
      o << "complete -c " << prog << " " << cond << " -l " << fq(f.name);
      if (!f.shorthand.empty()) o << " -s " << fq(f.shorthand);
      // With -x the flag requires a value and offers just the listed choices, no files; -r merely
      // requires a value. A switch gets neither, so the word after it is completed normally.
      if (!f.choices.empty())
        o << " -x -a " << fq(join(f.choices));
      else if (!f.isSwitch())
        o << " -r";
      o << " -d " << fq(f.usage) << "\n";
    }
  }
  // After a command that takes its arguments unparsed, offer files.
  for (auto& n : nodes)
    if (n.cmd->passThrough) o << "complete -c " << prog << " -n " << fq("__" + prog + "_at " + fq(n.key)) << " -F\n";
  return o.str();
}

}  // namespace kestrove::cli
