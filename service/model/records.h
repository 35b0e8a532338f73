#pragma once
// Records that travel between the parts of the service: plants with their connections
// and devices, a meter's reading configuration and the readings of one session, the
// database and forwarding settings, and the identity records of the service itself.
//
// Every record here is a plain value: copying one copies everything it holds, devices
// included (see DevicePtr), so a reader, the device table and a storage thread never
// share mutable state through a copy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/date_time.h"

namespace calv {

// ---------------------------------------------------------------------------------------
// Enumerations (one byte each; their value names appear in logs and replies).

// Outcome of a device's last attempt.
enum class TModoOpstate : uint8_t {
  MODEX_OK = 0,
  MODEX_WAIT = 1,
  MODEX_WARN = 2,
  MODEX_ERR = 3,
  MODEX_UNKNOW = 4,
  MODEX_UNKNOW1 = 5,
  MODEX_UNKNOW2 = 6,
  MODEX_UNKNOW3 = 7,
  MODEX_COMM_ERROR = 8,
};

// Kind of physical link of a connection.
enum class TTipoConexion : uint8_t {
  CNone = 0,
  CRemoteServer = 1,
  CLocalServer = 2,
  CTm2_RS232 = 3,
  CTm2_RS485 = 4,
  CClasicSerial = 5,
  CTm2_Limited = 6,
  CUDPRemServer = 7,
  CSerialRFC = 8,
  CModemSerial = 9,
  CClassicBT = 10,
};

// Event groups of a meter.
enum class TEventTypeIEC : uint8_t {
  TArranques_y_tension_bajo_limites = 0,
  TSincronizacion_y_cambio_de_hora = 1,
  TCambio_de_parametros = 2,
  TErrores_internos = 3,
  TIntrusismo = 4,
  TComunicaciones = 5,
  TClave_privada = 6,
  TContrato_I = 7,
  TContrato_II = 8,
  TContrato_III = 9,
};

// Kind of database of a connection record.
enum class TSQL_Server_type : uint8_t {
  DBMySQL = 0,
  DBSQLite = 1,
};

// Value names ("MODEX_OK", "CRemoteServer", "DBSQLite", ...); empty for a value outside
// the enumeration.
std::string ModoOpName(TModoOpstate v);
std::string TipoConexionName(TTipoConexion v);
std::string EventTypeIECName(TEventTypeIEC v);
std::string SqlServerTypeName(TSQL_Server_type v);
// The first server-type name (DBMySQL, then DBSQLite) that contains the upper-cased value;
// DBSQLite when neither does or the value is empty.
TSQL_Server_type MatchSqlServerType(const std::string& value);

// ---------------------------------------------------------------------------------------
// Readings of a meter.

// One load-profile record. An empty Fecha marks an unused slot.
struct TDataCurvaDiaria {
  // active import, active export, reactive inductive import, reactive capacitive import,
  // reactive inductive export, reactive capacitive export
  std::array<int32_t, 6> Lecturas{};
  std::array<uint8_t, 6> Qualificador{};
  std::string Fecha;
  bool hora_Verano = false;

  bool operator==(const TDataCurvaDiaria&) const = default;
};

// One day of hourly records.
using TDataCurvaHoraria = std::array<TDataCurvaDiaria, 25>;
// One day of quarter-hourly records: [quarter][hour], 100 slots.
using TDataCurvaQHoraria = std::array<std::array<TDataCurvaDiaria, 25>, 4>;

// One billing closure of one contract and tariff period.
struct TCierresFacturacion {
  int32_t contrato = 0;
  int32_t tarifa = 0;
  uint32_t A_absoluta = 0;
  uint32_t A_incremental = 0;
  uint32_t Ri_absoluta = 0;
  uint32_t Ri_incremental = 0;
  uint32_t Rc_absoluta = 0;
  uint32_t Rc_incremental = 0;
  uint32_t MaxPotencia_A = 0;
  uint32_t ExcesoPot_A = 0;
  uint8_t CualificadorA = 0;
  uint8_t CualificadorMxPot = 0;
  uint8_t CualificadorExPot = 0;
  uint8_t CualificadorRc = 0;
  uint8_t CualificadorRi = 0;
  std::string Inicio_periodo;
  std::string Fin_periodo;
  std::string FechamaxPot;
  bool EstacionInicio = false;
  bool EstacionFin = false;
  bool estacionmaxPot = false;

  bool operator==(const TCierresFacturacion&) const = default;
};

// One event read from a meter.
struct TIncidenciaIEC {
  uint8_t DRIncidencia = 0;
  uint8_t SPA = 0;
  uint8_t SPQ = 0;
  uint8_t SPI = 0;
  // The time tag as received: 7 bytes, fewer when the frame ended first.
  std::vector<uint8_t> IECDate;

  bool operator==(const TIncidenciaIEC&) const = default;
};

// A decoded time tag.
struct TEtiquetastiempo {
  uint16_t AYear = 0;
  uint16_t AMonth = 0;
  uint16_t ADay = 0;
  uint16_t AWeekDay = 0;
  uint16_t AHour = 0;
  uint16_t AMinute = 0;
  uint16_t ASeg = 0;
  bool TIS_ON = false;
  bool INVALIDO = false;
  uint8_t ETI = 0;
  uint8_t PTI = 0;
  bool RES2 = false;
  bool H_verano = false;

  bool operator==(const TEtiquetastiempo&) const = default;
};

// The readings of one meter as gathered by a session, with the meter's progress.
struct TEmeter870_data {
  std::string COD_ERROR;  // "0", "128" or "16384"
  TDateTime TIMESTAMP = 0;
  std::vector<TDataCurvaDiaria> CurvaDiaria;
  std::vector<TDataCurvaHoraria> CurvaHoraria;
  std::vector<TDataCurvaQHoraria> CurvaQHoraria;
  std::vector<TCierresFacturacion> CierresFact;
  std::vector<TIncidenciaIEC> Eventos;
  std::string Log;
  TDateTime fecha_ult_intento = 0;
  TDateTime fecha_ult_curva_1 = 0;
  TDateTime fecha_ult_curva_2 = 0;
  TDateTime fecha_ult_curva_3 = 0;
  TDateTime fecha_ult_cierre = 0;
  TDateTime fecha_ult_evento = 0;
  int32_t intentos_dia = 0;
  std::string SerialNumber;

  bool operator==(const TEmeter870_data&) const = default;
};

// What to read from a meter and when.
struct TIEC870Config {
  std::string cups;
  std::string description;
  bool eventos = false;
  bool curva_1 = false;  // quarter-hourly
  bool curva_2 = false;  // hourly
  bool curva_3 = false;  // daily
  bool cierres = false;
  int32_t cierres_dia = 0;
  bool Contrato_1 = false;
  bool Contrato_2 = false;
  bool Contrato_3 = false;
  TDateTime fecha_inicio = 0;
  TDateTime fecha_fin = 0;
  int32_t reintentos_dia = 0;

  bool operator==(const TIEC870Config&) const = default;
};

// Resets a reading record before a new session. Events are left alone: the reader
// empties them itself right before it reads events.
class TBlankData {
 public:
  void BlankEmeterData(TEmeter870_data& Data) const;
};

// ---------------------------------------------------------------------------------------
// Forwarding, reports and addresses.

struct TIPFilterDef {
  std::string COD_ID_FILTER;
  std::string TIMEFILTERFROM;
  std::string TIMEFILTERTO;
  std::string BLACKLIST;
  std::string WHITELIST;

  bool operator==(const TIPFilterDef&) const = default;
};

struct TforwardDef {
  std::string FORWARD_ID;
  int32_t PUERTO = 0;
  TIPFilterDef IPFilter;
  int32_t INACTIVITYPER = 0;

  bool operator==(const TforwardDef&) const = default;
};

struct TAutoReport {
  int32_t AutoReportDay = 0;  // 0: no monthly reports
  std::string AutoReportFolder;
  bool AutoReport_1 = false;  // quarter-hourly profile
  bool AutoReport_2 = false;  // hourly profile
  bool AutoReport_3 = false;  // daily profile
  bool AutoReport_C = false;  // closures

  bool operator==(const TAutoReport&) const = default;
};

// A reader's parsed address.
struct TIPv4Data {
  std::string PrimaryHost;
  std::string SecundaryHost;
  int32_t port = 0;

  bool operator==(const TIPv4Data&) const = default;
};

// ---------------------------------------------------------------------------------------
// Service host records.

struct TSql_config {
  TSQL_Server_type SQL_SERVER_TYPE = TSQL_Server_type::DBMySQL;
  std::string SQL_CONNECTION;
  std::string SQL_CON_NAME;
  std::string HOSTNAME;
  std::string DATABASE;
  std::string USERNAME;
  std::string PASSWORD;
  int32_t PORT = 0;

  bool operator==(const TSql_config&) const = default;
};

// One service instance as stored in the configuration database.
struct TRDAPInfo {
  std::string COD_ID;
  std::string CALVASTRO3_NAME;
  std::string CALVASTRO3_INFO;
  std::string HOSTNAME;
  int32_t CONSOLEPORT = 0;  // 0 means 8088
  int32_t TM2_232PORT = 0;
  int32_t TM2_485PORT = 0;
  std::string TM2_LIMITED;
  int32_t TM2InactivityPer = 0;
  int32_t SrvInactivityPer = 0;

  bool operator==(const TRDAPInfo&) const = default;
};

struct TSysConfig {
  std::string ExeName;
  std::string IniName;
  std::string ServiceID;

  bool operator==(const TSysConfig&) const = default;
};

struct TSysinfo {
  std::string AppVersion;
  std::string DeviceType;
  std::string OS;
  TDateTime BuildTime = 0;

  bool operator==(const TSysinfo&) const = default;
};

// ---------------------------------------------------------------------------------------
// Devices.

// Exact class of a device object; a meter is a Contador.
enum class DeviceClass : uint8_t { Device, Contador };

// One device of a connection and its latest state.
// Copying goes through Clone() (or DevicePtr) so that a device is never sliced.
class Tdevice {
 public:
  Tdevice() = default;
  virtual ~Tdevice() = default;

  virtual DeviceClass Class() const { return DeviceClass::Device; }
  // A new object of the same class holding a full copy of this one.
  virtual std::unique_ptr<Tdevice> Clone() const;

  std::string COD_ID_GROUP;
  std::string COD_ID;
  std::string COD_ID_UNIQUE;  // "CON" + COD_ID for a meter, "UNK" + COD_ID otherwise
  std::string OPC_ID;
  TDateTime READTIMESTAMP = 0;
  TDateTime LASTVALIDREADTS = 0;
  std::string TIMEZONE;
  TDateTime SQLSENTTIMEMP = 0;
  TModoOpstate MODO_OP = TModoOpstate::MODEX_COMM_ERROR;
  int32_t DATAAGE = 0;
  uint32_t PINGMS = 65535;  // 65535: unknown
  std::string CONX_PARAMS;
  bool CNXFORWARDING = false;

 protected:
  Tdevice(const Tdevice&) = default;
  Tdevice(Tdevice&&) = default;
  Tdevice& operator=(const Tdevice&) = default;
  Tdevice& operator=(Tdevice&&) = default;
};

// An IEC 60870-5-102 meter.
class TContador : public Tdevice {
 public:
  TContador() = default;
  TContador(const TContador&) = default;
  TContador(TContador&&) = default;
  TContador& operator=(const TContador&) = default;
  TContador& operator=(TContador&&) = default;

  DeviceClass Class() const override { return DeviceClass::Contador; }
  std::unique_ptr<Tdevice> Clone() const override;

  int32_t direnlace = 0;
  int32_t pm = 0;
  int32_t password = 0;
  TIEC870Config conf;
  TEmeter870_data DATAEM;

  // Bookkeeping of readings on their way to the output database (model/held_readings.h).
  //
  // Log texts of earlier tries whose readings were combined into DATAEM while they waited,
  // oldest first; each is stored as a log row of its own, ahead of DATAEM.Log.
  std::vector<std::string> EarlierLogs;
  // The meter state file (without extension) whose spool holds readings of this meter not
  // yet in the output database; empty when none. A report that names one carries no
  // readings of its own into the device table: they are kept in that file.
  std::string SpoolFile;
};

// The meter behind a device, or null when the object is missing or of another class.
TContador* AsContador(Tdevice* dev);
const TContador* AsContador(const Tdevice* dev);

// Owning holder of one device with value semantics: a copy clones the device, so
// containers of devices copy deeply. May be empty. Constness is deep.
class DevicePtr {
 public:
  DevicePtr() = default;
  DevicePtr(std::nullptr_t) {}
  template <class T>
  DevicePtr(std::unique_ptr<T> p) : p_(std::move(p)) {}

  DevicePtr(const DevicePtr& other);
  DevicePtr& operator=(const DevicePtr& other);
  DevicePtr(DevicePtr&&) noexcept = default;
  DevicePtr& operator=(DevicePtr&&) noexcept = default;
  ~DevicePtr() = default;

  Tdevice* get() { return p_.get(); }
  const Tdevice* get() const { return p_.get(); }
  Tdevice* operator->() { return p_.get(); }
  const Tdevice* operator->() const { return p_.get(); }
  Tdevice& operator*() { return *p_; }
  const Tdevice& operator*() const { return *p_; }
  explicit operator bool() const { return static_cast<bool>(p_); }

  TContador* AsContador() { return calv::AsContador(p_.get()); }
  const TContador* AsContador() const { return calv::AsContador(p_.get()); }

  std::unique_ptr<Tdevice> release() { return std::move(p_); }
  void reset(std::unique_ptr<Tdevice> p = nullptr) { p_ = std::move(p); }

 private:
  std::unique_ptr<Tdevice> p_;
};

// ---------------------------------------------------------------------------------------
// Plants and connections.

// One physical connection of a plant.
struct Tconnection {
  std::string COD_ID_GROUP;
  std::string COD_ID_CONX;
  std::string CONX_NAME;
  std::string CONX_INFO;
  TDateTime HORA_INICIO = 0;
  TDateTime HORA_FIN = 0;
  bool FWD_ENABLED = false;
  TforwardDef LOCAL_FWD_DATA;
  TTipoConexion TIPO_CONX = TTipoConexion::CNone;
  std::string PROTOCOLO_CONX;
  std::string CONX_PARAMS;
  bool CONX_ACTIVA = false;
  int32_t TIMEOUT = 0;
  int32_t FRAMEPAUSE = 0;
  int32_t endpause = 0;
  std::vector<DevicePtr> DISPOSITIVOS;
  std::string TIMEZONE;
  bool FULLLOG = false;
  std::string folder;
  int32_t ReadDaysLimit = 0;
};

// What a reader makes of a connection's settings, so that the configuration can name a
// connection no reader could use.
//
// The protocol a connection's reader runs: PROTOCOLO_CONX read as a decimal integer (blanks
// before it allowed), its lowest 8 bits; 0 for a text that is no 32-bit whole number. 1 is the
// loop-back line test, 2 IEC 60870-5-102; any other number gets no reader of its own.
int ConnectionProtocol(const std::string& protocolText);
// Fields of the serial form of the connection-info string: port, rate, data bits, parity and
// stop bits at least; flow control, modem init, dial command, automatic dial and modem time-out
// at most.
inline constexpr std::size_t kSerialFieldsAtLeast = 5;
inline constexpr std::size_t kSerialFieldsAtMost = 10;
// Why the connection-info string gives a link of the given kind nothing to open; empty when
// it does, or when the kind reads no string. The IP form needs a host and a port from 1 to
// 65535 ("host:port", "primary,secondary:port"), the serial form five to ten fields.
std::string ConnectionInfoFault(TTipoConexion kind, const std::string& info);

// One plant as configured.
struct TReaderGroup {
  std::string cod_id_group;
  std::string group_name;
  std::string group_info;
  bool enabled = false;
  TSql_config sql_connection;
  TforwardDef FORWARD_DATA;
  std::string timezone;
  std::string updated_timestamp;
  TAutoReport AutoReport;
  std::vector<Tconnection> conexiones;
  bool stopped = false;
};

}  // namespace calv
