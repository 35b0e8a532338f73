// The storage side of a meter state file's spool (the reader's SaveTry is in sqlite_data.cpp).

#include "db/state_spool.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite_data.h"

namespace calv {

namespace {

// The spool beside EmeterData: the readings of tries the output database does not have yet.
// `refused` is why the output database would not take a row, `refused_run` the storage run
// that found it out (the next run tries the row again).
constexpr std::string_view kCreateSpool =
    "CREATE TABLE IF NOT EXISTS `PendingReadings` (`id` INTEGER PRIMARY KEY AUTOINCREMENT, `cod_id_group` TEXT NOT "
    "NULL, `cod_id_unique` TEXT NOT NULL, `payload` BLOB NOT NULL, `created` TEXT, `set_aside` INTEGER NOT NULL "
    "DEFAULT 0, `refused` TEXT, `refused_run` INTEGER);";
constexpr std::string_view kSpoolColumns = "PRAGMA table_info(`PendingReadings`)";
constexpr std::string_view kAddRefused = "ALTER TABLE `PendingReadings` ADD COLUMN `refused` TEXT";
constexpr std::string_view kAddRefusedRun = "ALTER TABLE `PendingReadings` ADD COLUMN `refused_run` INTEGER";
constexpr std::string_view kSpoolTableExists =
    "SELECT count(*) AS n FROM sqlite_master WHERE type = 'table' AND name = 'PendingReadings';";
// The rows waiting are the plant's, not set aside and not refused in this run (the run is
// bound twice; 0 passes over none).
constexpr std::string_view kSpoolAnyRow =
    "SELECT EXISTS (SELECT 1 FROM `PendingReadings` WHERE `cod_id_group` = ? AND `set_aside` = 0 AND (? = 0 OR "
    "`refused_run` IS NULL OR `refused_run` <> ?)) AS n;";
// The rows' heads first, so no payload is read before its size is known.
// The texts of a row come capped (one byte beyond their limit shows one too long): a file
// damaged or written by something else cannot make the storage thread read a huge text.
constexpr std::size_t kSpoolKeyBytes = 512;  // "CON" and an identifier, which the payload caps
constexpr std::size_t kSpoolTimeBytes = 64;
// The key is cut as bytes, not as text: a text function would end it at a NUL, and another
// meter's key would then stand for it.
constexpr std::string_view kSpoolHeads =
    "SELECT `id`, CAST(substr(CAST(`cod_id_unique` AS BLOB), 1, ?) AS TEXT) AS `cod_id_unique`, "
    "substr(`created`, 1, ?) AS `created`, "
    "length(`payload`) AS n FROM `PendingReadings` WHERE `cod_id_group` = ? AND `set_aside` = 0 AND (? = 0 OR "
    "`refused_run` IS NULL OR `refused_run` <> ?) AND `id` > ? ORDER BY `id` LIMIT ?;";
constexpr std::string_view kSpoolPayload = "SELECT `payload` FROM `PendingReadings` WHERE `id` = ?;";
constexpr std::string_view kSpoolDelete = "DELETE FROM `PendingReadings` WHERE `id` = ?;";
constexpr std::string_view kSpoolRefuse = "UPDATE `PendingReadings` SET `refused` = ?, `refused_run` = ? WHERE `id` = ?;";
constexpr std::string_view kSpoolSetAside = "UPDATE `PendingReadings` SET `set_aside` = 1 WHERE `id` = ?;";
// A reason is the engine's message: a line, not a page.
constexpr std::size_t kReasonBytes = 1000;

bool HasRefusalColumns(db::Connection& c) {
  const db::ResultSet columns = c.Query(std::string(kSpoolColumns), {}, db::kNoRowLimit);
  return std::any_of(columns.begin(), columns.end(), [](const db::Row& r) { return r.AsString("name") == "refused"; });
}

// The row's head as read; a text beyond its limit or a payload beyond `maxPayload` makes it
// unreadable.
TSpoolRow Head(const db::Row& head, const std::string& plantId, std::size_t maxPayload, std::size_t& size) {
  TSpoolRow row;
  row.id = head.AsInt64("id");
  row.plantId = plantId;
  row.meterKey = head.AsString("cod_id_unique");
  row.created = head.AsString("created");
  size = static_cast<std::size_t>(std::max<int64_t>(0, head.AsInt64("n")));
  if (row.meterKey.size() > kSpoolKeyBytes) {
    row.unreadable = "meter key of more than " + std::to_string(kSpoolKeyBytes) + " bytes";
  } else if (row.created.size() > kSpoolTimeBytes) {
    row.unreadable = "time of more than " + std::to_string(kSpoolTimeBytes) + " bytes";
  } else if (size > maxPayload) {
    row.unreadable = "payload of more than " + std::to_string(maxPayload) + " bytes";
  }
  return row;
}

}  // namespace

bool TSQLiteData::SpoolInit() {
  return OnFile([&](db::Connection& c) {
    c.Execute(std::string(kCreateSpool));
    UpgradeSpool(c);
  });
}

void TSQLiteData::UpgradeSpool(db::Connection& c) {
  if (HasRefusalColumns(c)) return;
  WriteTransaction(c, [](db::Connection& w) {
    if (HasRefusalColumns(w)) return;  // another program was quicker
    w.Execute(std::string(kAddRefused));
    w.Execute(std::string(kAddRefusedRun));
  });
}

bool TSQLiteData::SpoolHasRows(const std::string& plantId, bool& has) {
  has = false;
  return OnFile([&](db::Connection& c) {
    if (c.Query(std::string(kSpoolTableExists))[0].AsInt64("n") == 0) return;
    UpgradeSpool(c);
    has = c.Query(std::string(kSpoolAnyRow), {plantId, SpoolRun, SpoolRun})[0].AsInt64("n") != 0;
  });
}

bool TSQLiteData::SpoolRows(const std::string& plantId, int64_t afterId, std::size_t limit, std::size_t maxPayload,
                            std::vector<TSpoolRow>& rows, std::size_t maxBytes) {
  rows.clear();
  std::vector<TSpoolRow> found;
  const bool ok = OnFile([&](db::Connection& c) {
    UpgradeSpool(c);
    std::size_t bytes = 0;
    const db::Params params{static_cast<int64_t>(kSpoolKeyBytes + 1), static_cast<int64_t>(kSpoolTimeBytes + 1),
                            plantId, SpoolRun, SpoolRun, afterId, static_cast<int64_t>(limit)};
    for (const db::Row& head : c.Query(std::string(kSpoolHeads), params, db::kNoRowLimit)) {
      std::size_t size = 0;
      TSpoolRow row = Head(head, plantId, maxPayload, size);
      if (row.unreadable.empty()) {
        if (!found.empty() && bytes + size > maxBytes) break;
        bytes += size;
        const db::ResultSet payload = c.Query(std::string(kSpoolPayload), {row.id});
        if (payload.Empty()) continue;  // removed meanwhile
        row.payload = payload[0].AsString("payload");
      }
      found.push_back(std::move(row));
    }
  });
  if (ok) rows = std::move(found);
  return ok;
}

bool TSQLiteData::SpoolSettle(const std::vector<int64_t>& stored, const std::vector<TSpoolRefusal>& refused) {
  if (stored.empty() && refused.empty()) {
    Errmsg.clear();
    return true;
  }
  return OnFile([&](db::Connection& file) {
    if (!refused.empty()) UpgradeSpool(file);
    WriteTransaction(file, [&](db::Connection& c) {
      for (const int64_t id : stored) c.Execute(std::string(kSpoolDelete), {id});
      for (const TSpoolRefusal& r : refused) {
        c.Execute(std::string(kSpoolRefuse), {r.reason.substr(0, kReasonBytes), SpoolRun, r.id});
      }
    });
  });
}

bool TSQLiteData::SpoolSetAside(int64_t id) { return ExecESQLiteCommand(std::string(kSpoolSetAside), {id}); }

}  // namespace calv
