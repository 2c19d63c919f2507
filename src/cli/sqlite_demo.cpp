/*
 * Runs one create, read, update and delete cycle on a users table and reports each step. The steps
 * share one connection and pass the row id along, and loadUser reads the row back so that the
 * output shows what the database holds. Exceptions from any step end up in a single handler that
 * turns them into a failed Result.
 */
#include "cli/sqlite_demo.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>

namespace kestrove::cli {

namespace {

// One row of users.
struct demoUser {
  std::uint64_t ID = 0;
  std::string Name;
};

demoUser loadUser(SQLite::Database& db, std::uint64_t id) {
  SQLite::Statement q(db, "SELECT id, name FROM users WHERE id = ? LIMIT 1");
  // SQLite integers are signed 64-bit, hence the casts on the way in and out.
  q.bind(1, static_cast<int64_t>(id));
  if (!q.executeStep()) throw std::runtime_error("record not found");
  demoUser u;
  u.ID = static_cast<std::uint64_t>(q.getColumn(0).getInt64());
  u.Name = q.getColumn(1).getString();
  return u;
}

}  // namespace

Result<void> runSQLiteCRUDDemo(const std::string& dbPath, std::ostream& out) {
  try {
    // The database is closed when db goes out of scope, also after a failure.
    SQLite::Database db(dbPath, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // AUTOINCREMENT does not reuse ids, so a first run on a new file prints id 1 and the next one
    // id 2, although the row was deleted.
    db.exec("CREATE TABLE IF NOT EXISTS users (id integer PRIMARY KEY AUTOINCREMENT, name text)");

    demoUser user{0, "alice"};
    {
      SQLite::Statement ins(db, "INSERT INTO users (name) VALUES (?)");
      ins.bind(1, user.Name);
      ins.exec();
      user.ID = static_cast<std::uint64_t>(db.getLastInsertRowid());
    }
    out << "create user: id=" << user.ID << " name=" << user.Name << "\n" << std::flush;

    demoUser found = loadUser(db, user.ID);
    out << "query user: id=" << found.ID << " name=" << found.Name << "\n" << std::flush;

    {
      SQLite::Statement upd(db, "UPDATE users SET name = ? WHERE id = ?");
      upd.bind(1, "alice-updated");
      upd.bind(2, static_cast<int64_t>(found.ID));
      upd.exec();
    }
    demoUser updated = loadUser(db, found.ID);
    out << "update user: id=" << updated.ID << " name=" << updated.Name << "\n" << std::flush;

    {
      SQLite::Statement del(db, "DELETE FROM users WHERE id = ?");
      del.bind(1, static_cast<int64_t>(updated.ID));
      del.exec();
    }
    out << "delete user: id=" << updated.ID << "\n" << std::flush;

    SQLite::Statement count(db, "SELECT count(*) FROM users");
    // An aggregate without GROUP BY yields exactly one row, so the result needs no check.
    count.executeStep();
    out << "remaining users: " << count.getColumn(0).getInt64() << "\n" << std::flush;
  } catch (const std::exception& e) {
    // Steps completed before the failure stay committed, as no transaction surrounds them.
    return fail(std::string(e.what()));
  }
  return {};
}

}  // namespace kestrove::cli
