#pragma once
// A small command-line tree: commands with subcommands, local flags with one-letter
// shorthands, generated help and usage, and completion scripts.
#include <expected>

#include "core/error.hpp"
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace kestrove::cli {

struct Flag {
  std::string name;       // "port": written --port
  std::string shorthand;  // "p": written -p; "" for none
  std::string defValue;   // shown as (default "...") when not empty and not a switch
  std::string usage;
  std::string* target = nullptr;  // text flags: receives the value
  bool* toggle = nullptr;         // switches (no value): set to true
  std::vector<std::string> choices;  // suggested values for completion
  bool* changed = nullptr;           // set to true when the flag is given on the command line
  bool isSwitch() const { return toggle != nullptr; }
};

struct Command;
using Action = std::function<Result<void>(Command& cmd, const std::vector<std::string>& args)>;

struct Command {
  std::string use;    // the command word
  std::string shortHelp;
  std::string longHelp;
  std::string example;
  std::string version;  // root only: adds --version/-v
  Action action;        // null: the command prints its help
  // Exit status the action asks for (0: 1 after an error, 0 otherwise).
  int exitStatus = 0;
  // The command parses no flags: every argument after its word goes to the action as is.
  bool passThrough = false;
  bool acceptsArgs = true;  // false: a positional argument is an unknown command
  std::vector<Flag> flags;
  std::vector<std::unique_ptr<Command>> subcommands;
  Command* parent = nullptr;

  // Help state filled while parsing.
  bool helpRequested = false;
  bool versionRequested = false;

  Command& add(std::unique_ptr<Command> c);
  Command* find(const std::string& word) const;
  // "kestrove server"
  std::string commandPath() const;
  Command& root();
  // Subcommands sorted by name.
  std::vector<Command*> sortedSubcommands() const;

  // Usage section: "Usage:", examples, commands, flags, hint.
  std::string usageText();
  // Long help (or short help) followed by the usage section.
  std::string helpText();
};

// Parses args (without the program name) against root and runs the chosen command.
// Help and version requests print to out; errors print "Error: <text>" and the usage of
// the command concerned to err. Returns the process exit status: 0, 1 for errors, or the
// status that the action set in exitStatus.
int execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Completion scripts for the tree: they complete subcommand names, flags and the
// suggested values of flags.
std::string bashCompletion(Command& root);
std::string zshCompletion(Command& root);
std::string fishCompletion(Command& root);

}  // namespace kestrove::cli
