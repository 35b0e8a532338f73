/*
 * Names enum values, reads settings text, checks connection strings and copies devices
 * polymorphically. Each Name function indexes a static table by the enum's byte value. DevicePtr
 * copies through the virtual Clone, so a copied TContador stays a TContador. AsContador downcasts
 * only after Class() confirms the type.
 */
#include "model/records.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace calv {

namespace {

std::string IpFormFault(std::string info) {
  // ":" and "," separate alike.
  std::replace(info.begin(), info.end(), ':', ',');
  const std::vector<std::string> f = SplitFields(Trim(info), ',');
  if (f.size() > 3) return "has more than three fields";
  int64_t port = 0;
  if (f.size() < 2 || !ParseDecimal(f.back(), port) || port < 1 || port > 65535) return "names no port from 1 to 65535";
  if (Trim(f.front()).empty()) return "names no host";
  return {};
}

template <size_t N>
std::string NameAt(const char* const (&names)[N], uint8_t v) {
  // A value past the table returns an empty string.
  return v < N ? std::string(names[v]) : std::string();
}

}  // namespace

std::string ModoOpName(TModoOpstate v) {
  static const char* const kNames[] = {
      "MODEX_OK",      "MODEX_WAIT",    "MODEX_WARN",    "MODEX_ERR",        "MODEX_UNKNOW",
      "MODEX_UNKNOW1", "MODEX_UNKNOW2", "MODEX_UNKNOW3", "MODEX_COMM_ERROR",
  };
  return NameAt(kNames, static_cast<uint8_t>(v));
}

std::string TipoConexionName(TTipoConexion v) {
  static const char* const kNames[] = {
      "CNone",        "CRemoteServer", "CLocalServer", "CTm2_RS232",   "CTm2_RS485",  "CClasicSerial",
      "CTm2_Limited", "CUDPRemServer", "CSerialRFC",   "CModemSerial", "CClassicBT",
  };
  return NameAt(kNames, static_cast<uint8_t>(v));
}

std::string EventTypeIECName(TEventTypeIEC v) {
  static const char* const kNames[] = {
      "TArranques_y_tension_bajo_limites",
      "TSincronizacion_y_cambio_de_hora",
      "TCambio_de_parametros",
      "TErrores_internos",
      "TIntrusismo",
      "TComunicaciones",
      "TClave_privada",
      "TContrato_I",
      "TContrato_II",
      "TContrato_III",
  };
  return NameAt(kNames, static_cast<uint8_t>(v));
}

std::string SqlServerTypeName(TSQL_Server_type v) {
  static const char* const kNames[] = {"DBMySQL", "DBSQLite"};
  return NameAt(kNames, static_cast<uint8_t>(v));
}

TSQL_Server_type MatchSqlServerType(const std::string& value) {
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string v = upper(value);
  // Empty text returns DBSQLite, and so does text matching neither name. The text matches when it
  // is a substring of the upper-cased name. Example: "my" matches DBMySQL, and "DB" also matches
  // DBMySQL because it is tried first.
  if (v.empty()) return TSQL_Server_type::DBSQLite;
  for (TSQL_Server_type t : {TSQL_Server_type::DBMySQL, TSQL_Server_type::DBSQLite}) {
    if (upper(SqlServerTypeName(t)).find(v) != std::string::npos) return t;
  }
  return TSQL_Server_type::DBSQLite;
}

int ConnectionProtocol(const std::string& protocolText) {
  // A number beyond 32 bits is no Integer: it reads as 0 like any other text.
  int64_t v = 0;
  if (!ParseDecimal(protocolText, v) || v < INT32_MIN || v > INT32_MAX) return 0;
  // Only the low byte is kept. Example: 258 gives 2, and -1 gives 255.
  return static_cast<int>(static_cast<uint32_t>(v) & 0xFFu);
}

std::string ConnectionInfoFault(TTipoConexion kind, const std::string& info) {
  switch (kind) {
    case TTipoConexion::CRemoteServer: return IpFormFault(info);
    case TTipoConexion::CClasicSerial:
    case TTipoConexion::CModemSerial: {
      // A field more (a comma in the dial command, say) would shift every field after it.
      const std::size_t fields = SplitFields(info, ',').size();
      if (fields < kSerialFieldsAtLeast) return "has fewer than five fields";
      if (fields > kSerialFieldsAtMost) return "has more than ten fields";
      return {};
    }
    // Other kinds get no check and report no fault.
    default: return {};
  }
}

void TBlankData::BlankEmeterData(TEmeter870_data& Data) const {
  // Built from a string object: GCC 12 at -O2 flags assigning the literal (a false -Wrestrict).
  Data.COD_ERROR = std::string("0");
  Data.CurvaDiaria.clear();
  Data.CurvaHoraria.clear();
  Data.CurvaQHoraria.clear();
  Data.CierresFact.clear();
  Data.Log.clear();
  Data.TIMESTAMP = 0;
  Data.fecha_ult_intento = 0;
  Data.fecha_ult_curva_1 = 0;
  Data.fecha_ult_curva_2 = 0;
  Data.fecha_ult_curva_3 = 0;
  Data.fecha_ult_cierre = 0;
  Data.fecha_ult_evento = 0;
  Data.intentos_dia = 0;
  Data.SerialNumber.clear();
}

std::unique_ptr<Tdevice> Tdevice::Clone() const {
  // The copy constructor is protected against slicing, so make_unique cannot reach it.
  return std::unique_ptr<Tdevice>(new Tdevice(*this));
}

std::unique_ptr<Tdevice> TContador::Clone() const { return std::make_unique<TContador>(*this); }

TContador* AsContador(Tdevice* dev) {
  // A null pointer or a device of another class gives nullptr, never a wrong cast.
  return dev && dev->Class() == DeviceClass::Contador ? static_cast<TContador*>(dev) : nullptr;
}

const TContador* AsContador(const Tdevice* dev) {
  return dev && dev->Class() == DeviceClass::Contador ? static_cast<const TContador*>(dev) : nullptr;
}

// A deep copy through Clone; an empty holder stays empty.
DevicePtr::DevicePtr(const DevicePtr& other) : p_(other.p_ ? other.p_->Clone() : nullptr) {}

DevicePtr& DevicePtr::operator=(const DevicePtr& other) {
  // Self-assignment leaves the holder as it is. Otherwise the old device is replaced by a clone of
  // the other's.
  if (this != &other) p_ = other.p_ ? other.p_->Clone() : nullptr;
  return *this;
}

}  // namespace calv
