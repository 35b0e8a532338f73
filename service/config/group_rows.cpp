// Turns one connection row, one meter row and a plant's report settings into their records,
// naming what the service cannot use as it stands.

#include <algorithm>
#include <exception>
#include <vector>

#include "config/load_queries.h"
#include "config/row_fields.h"
#include "config/sql_config.h"
#include "model/spool_payload.h"

namespace calv {

using namespace configload;

namespace {

// What a connection gets for a time-out or pause below 0: the values of a new connection.
constexpr int32_t kDefaultTimeout = 10000;
constexpr int32_t kDefaultFramePause = 1000;
constexpr int32_t kDefaultEndPause = 120000;

// A time-out or pause read from `column`: one below 0 is named in `taken` and replaced.
int32_t AtLeastZero(const db::Row& row, const char* column, int32_t value, int32_t fallback,
                    std::vector<std::string>& taken) {
  if (value >= 0) return value;
  taken.push_back(std::string(column) + " " + configsql::ShownValue(row, column) + " is below 0, taken as " +
                  std::to_string(fallback));
  return fallback;
}

// A meter's address, which travels in two bytes: one outside them is a fault of the row.
int32_t AddressOf(const db::Row& row, const RowFields& f, const char* column, const char* what) {
  const int32_t value = f.Integer(column);
  if (value < 0 || value > 65535) {
    throw ColumnFault(std::string(column) + " " + configsql::ShownValue(row, column) + " is no " + what +
                      " from 0 to 65535");
  }
  return value;
}

}  // namespace

void TSQLConfig::ReadConnectionRow(const db::Row& row, const std::string& groupId, Tconnection& conx,
                                   std::vector<std::string>& mistakes) {
  const RowFields f(row);
  // Inactive until the whole row was read.
  conx.CONX_ACTIVA = false;
  conx.COD_ID_GROUP = groupId;
  conx.COD_ID_CONX = f.Text("COD_ID_CONX");
  conx.CONX_NAME = CleanName(f.Text("CONX_NAME"));
  conx.CONX_INFO = f.Text("CONX_INFO");
  conx.FWD_ENABLED = false;
  conx.HORA_INICIO = HelperWrapper.SafeStrTotime(NormalizeTime(f.Text("HORA_INICIO")));
  conx.HORA_FIN = HelperWrapper.SafeStrTotime(NormalizeTime(f.Text("HORA_FIN")));
  conx.LOCAL_FWD_DATA.FORWARD_ID.clear();
  // An empty link kind is one more kind that is none of the known ones.
  const bool noKind = row.HasColumn("TIPO_CONX") && row.IsNull("TIPO_CONX");
  const int32_t tipo = noKind ? -1 : f.Integer("TIPO_CONX");
  const bool knownKind = tipo >= 0 && tipo <= static_cast<int32_t>(TTipoConexion::CClassicBT);
  conx.TIPO_CONX = knownKind ? static_cast<TTipoConexion>(tipo) : TTipoConexion::CNone;
  conx.PROTOCOLO_CONX = f.Text("PROTOCOLO_CONX");
  conx.CONX_PARAMS = f.Text("CONX_PARAMS");
  conx.TIMEOUT = f.Integer("TIMEOUT");
  conx.FRAMEPAUSE = f.Integer("FRAMEPAUSE");
  // Columns added in later versions of the schema: older databases lack them.
  conx.endpause = f.Setting("ENDPAUSE", int32_t{0}, int32_t{120000}, &db::Row::AsInteger, mistakes);
  conx.ReadDaysLimit = f.Optional("ReadDaysLimit", int32_t{7}, &db::Row::AsInteger, mistakes);
  conx.FULLLOG = f.Setting("FULLLOG", false, false, &db::Row::AsBool, mistakes);
  conx.DISPOSITIVOS.clear();
  // Values no reader can work with take the value a new connection gets; an inactive
  // connection takes them silently.
  std::vector<std::string> taken;
  conx.TIMEOUT = AtLeastZero(row, "TIMEOUT", conx.TIMEOUT, kDefaultTimeout, taken);
  conx.FRAMEPAUSE = AtLeastZero(row, "FRAMEPAUSE", conx.FRAMEPAUSE, kDefaultFramePause, taken);
  conx.endpause = AtLeastZero(row, "ENDPAUSE", conx.endpause, kDefaultEndPause, taken);
  for (const char* column : {"HORA_INICIO", "HORA_FIN"}) {
    const std::string text = f.Text(column);
    TDateTime unused = 0;
    if (!configsql::NoTimeByIntent(text) && !HelperWrapper.SafeStrTotime(text, unused)) {
      taken.push_back(std::string(column) + " " + configsql::QuotedText(text) + " is not a time of day, taken as " +
                      HelperWrapper.Safetimetostr(0));
    }
  }
  conx.CONX_ACTIVA = f.Flag("CONX_ACTIVA");
  if (!conx.CONX_ACTIVA) return;
  // The identifier names the connection's state file and its lines.
  std::string keyFault = configsql::KeyFault(conx.COD_ID_CONX, true);
  if (keyFault.empty()) keyFault = configsql::ConnectionFileFault(conx.COD_ID_CONX, groupId);
  if (conx.COD_ID_CONX.empty() || !keyFault.empty()) {
    conx.CONX_ACTIVA = false;
    throw ColumnFault(conx.COD_ID_CONX.empty() ? std::string("COD_ID_CONX is empty")
                                               : "COD_ID_CONX " + configsql::QuotedText(conx.COD_ID_CONX) + " " +
                                                     keyFault);
  }
  mistakes.insert(mistakes.end(), taken.begin(), taken.end());

  // Settings no reader can work with; an inactive connection is left alone. Texts are named
  // as the local copy keeps them (a NULL as an empty text).
  if (!knownKind) {
    mistakes.push_back("TIPO_CONX " + configsql::ShownValue(row, "TIPO_CONX") +
                       " is no link kind, taken as CNone (no link)");
  }
  const int protocol = ConnectionProtocol(conx.PROTOCOLO_CONX);
  if (protocol != 1 && protocol != 2) {
    mistakes.push_back("PROTOCOLO_CONX " + configsql::QuotedText(conx.PROTOCOLO_CONX) +
                       " is no protocol (1 loop-back test, 2 IEC 60870-5-102), so none of its meters is read");
  }
  const std::string info = ConnectionInfoFault(conx.TIPO_CONX, conx.CONX_PARAMS);
  if (!info.empty()) {
    mistakes.push_back("CONX_PARAMS " + configsql::QuotedText(conx.CONX_PARAMS) + " " + info +
                       ", so its link cannot be opened");
  }
}

DevicePtr TSQLConfig::ReadMeterRow(const db::Row& row, const std::string& groupId,
                                   std::vector<std::string>& mistakes) {
  const RowFields f(row);
  auto readDate = [&](const char* column) -> TDateTime {
    try {
      return row.AsDateTime(column);
    } catch (const std::exception&) {
      const std::string text = f.Text(column);
      const TDateTime v = HelperWrapper.SafeStrToDatetime(NormalizeDateTime(text));
      // A text that names no day ("31/02/2026") would silently become 30/12/1899.
      if (v == 0 && configsql::NamesNoDate(HelperWrapper, text)) {
        mistakes.push_back(std::string(column) + " " + configsql::ShownValue(row, column) +
                            " is not a date, taken as " + HelperWrapper.SafeDatetostr(0));
      }
      return v;
    }
  };
  auto m = std::make_unique<TContador>();
  m->COD_ID_GROUP = groupId;
  m->COD_ID = f.Text("id_cnt");
  // The identifier travels with every try that the meter's state file keeps until the output
  // has it; one longer than the file takes would fail every try of the meter.
  if (m->COD_ID.empty()) throw ColumnFault("id_cnt is empty");
  // The readings are kept and handed on under the identifier: it must come back as it went,
  // from the state file and from every output.
  std::string fault = configsql::KeyFault(m->COD_ID, false);
  if (fault.empty()) fault = configsql::OutputKeyFault(m->COD_ID);
  if (!fault.empty()) throw ColumnFault("id_cnt " + configsql::QuotedText(m->COD_ID) + " " + fault);
  if (m->COD_ID.size() > kSpoolLimits.idBytes) {
    throw ColumnFault("id_cnt is " + std::to_string(m->COD_ID.size()) + " bytes long, more than the " +
                      std::to_string(kSpoolLimits.idBytes) + " its state file keeps");
  }
  m->conf.cups = f.Text("cups");
  m->conf.description = f.Text("description");
  // Both travel in two bytes of every frame: one beyond would address another meter.
  m->direnlace = AddressOf(row, f, "direnlace", "link address");
  m->pm = AddressOf(row, f, "pm", "measuring-point address");
  m->password = f.Integer("password");
  m->conf.curva_1 = f.Flag("curva_1");
  m->conf.curva_2 = f.Flag("curva_2");
  m->conf.curva_3 = f.Flag("curva_3");
  m->conf.cierres = f.Flag("cierres");
  m->conf.cierres_dia = std::clamp(f.Integer("cierres_dia"), 1, 30);
  m->conf.reintentos_dia = f.Integer("reintentos_dia");
  // Fewer than no tries a day: the meter would never be read, without a word.
  if (m->conf.reintentos_dia < 0) {
    throw ColumnFault("reintentos_dia " + configsql::ShownValue(row, "reintentos_dia") + " is below 0");
  }
  m->conf.Contrato_1 = f.Flag("Contrato_1");
  m->conf.Contrato_2 = f.Flag("Contrato_2");
  m->conf.Contrato_3 = f.Flag("Contrato_3");
  m->conf.eventos = f.Setting("eventos", false, false, &db::Row::AsBool, mistakes);
  m->conf.fecha_inicio = readDate("fecha_inicio");
  m->conf.fecha_fin = readDate("fecha_fin");
  return DevicePtr(std::move(m));
}

void TSQLConfig::ReadAutoReport(const db::Row& r, TAutoReport& rep, std::vector<std::string>& mistakes) {
  rep = TAutoReport{};
  const RowFields f(r);
  // A setting that cannot be read is named and taken as unset; one left empty is unset, as a
  // new plant of the management program has it; the others are read as they stand.
  auto read = [&](const char* column, auto (RowFields::*as)(const char*) const) {
    if (f.IsEmpty(column)) return decltype((f.*as)(column)){};
    try {
      return (f.*as)(column);
    } catch (const ColumnFault& e) {
      mistakes.push_back(std::string(e.what()) + ", taken as 0");
      return decltype((f.*as)(column)){};
    }
  };
  rep.AutoReportDay = read("AutoReportDay", &RowFields::Integer);
  if (rep.AutoReportDay <= 0) return;
  try {
    rep.AutoReportFolder = f.Text("AutoReportFolder");
  } catch (const ColumnFault& e) {
    mistakes.push_back(std::string(e.what()) + ", taken as empty");
  }
  rep.AutoReport_1 = read("AutoReport_1", &RowFields::Flag);
  rep.AutoReport_2 = read("AutoReport_2", &RowFields::Flag);
  rep.AutoReport_3 = read("AutoReport_3", &RowFields::Flag);
  rep.AutoReport_C = read("AutoReport_C", &RowFields::Flag);
}

}  // namespace calv
