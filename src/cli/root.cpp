/*
 * Builds the kestrove command tree and runs it on the process arguments. Each factory returns one
 * command whose flags point at variables with static lifetime; parsing fills those variables and
 * the action then reads them. newRootCommand assembles the tree, and Execute hands it to the
 * parser and turns the result into the process exit status. Help and completion reach the whole
 * tree through root(), so a command added there shows up in both.
 */
#include "cli/root.hpp"

#include <cstdlib>
#include <iostream>

#include "agent/common.hpp"
#include "agent/config.hpp"
#include "agent/jwt.hpp"
#include "agent/service.hpp"
#include "agent/service_control.hpp"

#include <chrono>
#include "cli/sqlite_demo.hpp"
#include "workbench/workbench.hpp"

namespace kestrove::cli {

namespace {

// Holds the path used when --db is absent. The default text in the flag table is for display, so
// the two have to be changed together.
std::string sqliteDBPath = "tmp/test.db";
// Set through the changed pointer of --config, which tells an explicit path from the default even
// when both have the same text.
bool configGiven = false;

std::unique_ptr<Command> newServerCommand() {
  auto c = std::make_unique<Command>();
  c->use = "server";
  c->shortHelp = "启动用于部署应用程序的agent服务";
  c->longHelp = c->shortHelp;
  c->flags = {
      {"port", "p", "8008", "服务端口,默认8008", &agent::common::Port, nullptr, {}},
      {"host", "", "", "监听地址,默认所有网卡;例如 127.0.0.1", &agent::common::Host, nullptr, {}},
      {"config", "c", "config/config.json", "配置文件路径,默认config/config.json", &agent::common::ConfigPath, nullptr,
       {}, &configGiven},
      {"auth", "a", "none", "接口验证方式,默认none,可选none、basic、token", &agent::common::AuthType, nullptr,
       {"none", "basic", "token"}},
      {"token-secret", "", "", "token 模式的签名密钥,默认774201;也可用环境变量 KESTROVE_TOKEN_SECRET 设置",
       &agent::TokenSecretFlag, nullptr, {}},
  };
  c->flags.push_back({"process-timeout", "", "120", "pm2 与 systemctl 每次运行的时间上限(秒),默认120",
                       &agent::common::ProcessTimeout, nullptr, {}});
  // Checks the settings before the server starts. Bad values set status 2 and return an error;
  // without that status an error would end with 1.
  c->action = [](Command& self, const std::vector<std::string>&) -> Result<void> {
    // A misspelt access mode must never mean "no access check".
    if (!agent::validAuthType(agent::common::AuthType)) {
      self.exitStatus = 2;
      return fail("无效的验证方式 \"" + agent::common::AuthType + "\": 可选 none、basic、token");
    }
    // Zero stands for every kind of bad input, so one check below rejects them all. "120" consumes
    // three of three characters and is kept; "12x" consumes two of three and becomes 0; "abc" or a
    // number too large for long throws and also ends as 0.
    long secs = 0;
    try {
      std::size_t used = 0;
      secs = std::stol(agent::common::ProcessTimeout, &used);
      if (used != agent::common::ProcessTimeout.size()) secs = 0;
    } catch (const std::exception&) {
      secs = 0;
    }
    if (secs <= 0) {
      self.exitStatus = 2;
      return fail("无效的 --process-timeout \"" + agent::common::ProcessTimeout + "\": 需要正整数秒数");
    }
    agent::SetProcessTimeout(std::chrono::seconds(secs));
    // Given explicitly, the flag names the deployment configuration; otherwise it stays
    // config/config.json below the working directory.
    if (configGiven) agent::SetConfigFile(agent::common::ConfigPath);
    // The server's own status becomes the exit status although the action reports success, so a
    // non-zero value ends the process without an error text.
    self.exitStatus = agent::RunServer();
    return {};
  };
  return c;
}

std::unique_ptr<Command> newSqliteCommand() {
  auto c = std::make_unique<Command>();
  c->use = "sqlite";
  c->shortHelp = "通过ORM演示SQLite的增删改查";
  c->longHelp = "通过ORM连接SQLite，自动迁移users表，并演示一次完整的增删改查流程";
  c->flags = {{"db", "", "tmp/test.db", "SQLite 数据库文件路径", &sqliteDBPath, nullptr, {}}};
  c->action = [](Command&, const std::vector<std::string>&) { return runSQLiteCRUDDemo(sqliteDBPath, std::cout); };
  return c;
}

std::unique_ptr<Command> newLumbraCommand() {
  auto c = std::make_unique<Command>();
  c->use = "lumbra";
  c->shortHelp = "aaa";
  c->longHelp = "aaa";
  c->passThrough = true;
  c->action = [](Command&, const std::vector<std::string>& args) -> Result<void> {
    std::cout << "lumbra called" << std::endl;
    // A non-zero status ends the process right here instead of going through exitStatus. std::exit
    // does not unwind the stack, so the command tree held by Execute is not destroyed.
    if (int status = workbench::StartWebServer(args); status != 0) std::exit(status);
    return {};
  };
  return c;
}

std::unique_ptr<Command> newHelpCommand() {
  auto c = std::make_unique<Command>();
  c->use = "help";
  c->shortHelp = "Help about any command";
  c->longHelp = "Help provides help for any command in the application.\nSimply type kestrove help [path to command] for full details.";
  // Follows the words down from the root, so "help completion zsh" shows the help of zsh and no
  // words show that of the root. An unknown word fails before anything is printed.
  c->action = [](Command& self, const std::vector<std::string>& args) -> Result<void> {
    Command* target = &self.root();
    for (const auto& a : args) {
      Command* sub = target->find(a);
      if (!sub) return fail("unknown help topic \"" + a + "\"");
      target = sub;
    }
    std::cout << target->helpText();
    return {};
  };
  return c;
}

// Has no action of its own and therefore prints its help; the work is done by one subcommand per
// shell. A new shell needs a row in the table with its generator.
std::unique_ptr<Command> newCompletionCommand() {
  auto c = std::make_unique<Command>();
  c->use = "completion";
  c->shortHelp = "Generate the autocompletion script for the specified shell";
  c->longHelp =
      "Generate the autocompletion script for kestrove for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.";
  struct Shell {
    const char* name;
    const char* help;
    std::string (*gen)(Command&);
  };
  static const Shell shells[] = {
      {"bash", "Generate the autocompletion script for bash\n\nTo load completions in your current shell session:\n\n  source <(kestrove completion bash)", bashCompletion},
      {"zsh", "Generate the autocompletion script for zsh\n\nTo load completions in your current shell session:\n\n  source <(kestrove completion zsh)", zshCompletion},
      {"fish", "Generate the autocompletion script for fish\n\nTo load completions in your current shell session:\n\n  kestrove completion fish | source", fishCompletion},
  };
  for (const auto& sh : shells) {
    auto s = std::make_unique<Command>();
    s->use = sh.name;
    s->shortHelp = std::string("Generate the autocompletion script for ") + sh.name;
    s->longHelp = sh.help;
    s->acceptsArgs = false;
    // Copies the function pointer, so the stored action does not depend on the loop variable.
    auto gen = sh.gen;
    s->action = [gen](Command& self, const std::vector<std::string>&) -> Result<void> {
      std::cout << gen(self.root());
      return {};
    };
    c->add(std::move(s));
  }
  c->acceptsArgs = false;
  return c;
}

}  // namespace

std::unique_ptr<Command> newRootCommand() {
  auto root = std::make_unique<Command>();
  root->use = "kestrove";
  root->shortHelp = "欢迎使用该工具";
  root->longHelp = "欢迎使用该工具";
  root->example = "kestrove server -p 8008";
  root->version = "1.0.0";
  // Makes a misspelt command an error instead of a positional argument.
  root->acceptsArgs = false;
  root->add(newServerCommand());
  root->add(newSqliteCommand());
  root->add(newLumbraCommand());
  root->add(newCompletionCommand());
  root->add(newHelpCommand());
  return root;
}

// Expects argc to be at least 1, since the program name is skipped; with nothing after it the list
// is empty. Status 0 returns to the caller, so its remaining code still runs.
void Execute(int argc, char** argv) {
  auto root = newRootCommand();
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = execute(*root, args, std::cout, std::cerr);
  std::cout.flush();
  if (rc != 0) std::exit(rc);
}

}  // namespace kestrove::cli
