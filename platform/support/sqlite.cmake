# The SQLite wrapper: RAII connections and the host's database error kinds.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
orvo_library(orvo.support.sqlite
  SOURCES sqlite.cpp
  DEPS orvo.support
  PRIVATE_DEPS PkgConfig::SQLITE3)
