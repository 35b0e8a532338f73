#include "model/spool_payload.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace calv {

namespace {

constexpr std::string_view kMagic = "CSPL";
constexpr uint8_t kVersion = 1;

// Fewest bytes an element can take, so a count can be checked against what is left before
// anything is reserved.
constexpr std::size_t kMinRecordBytes = 6 * 4 + 6 + 4 + 1;
constexpr std::size_t kMinSlotBytes = 1;
constexpr std::size_t kMinClosureBytes = 2 * 4 + 8 * 4 + 5 + 3 * 4 + 3;
constexpr std::size_t kMinEventBytes = 4 + 4;

class Writer {
 public:
  explicit Writer(const TSpoolLimits& limits) : limits_(limits) {}

  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  void F64(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    U64(bits);
  }
  void Bytes(std::string_view s, std::size_t limit) {
    if (s.size() > limit) ok_ = false;
    U32(static_cast<uint32_t>(s.size()));
    out_.append(s.data(), s.size());
  }
  void Count(std::size_t n, std::size_t limit) {
    if (n > limit) ok_ = false;
    U32(static_cast<uint32_t>(n));
  }

  void Record(const TDataCurvaDiaria& r) {
    for (int32_t v : r.Lecturas) I32(v);
    for (uint8_t q : r.Qualificador) U8(q);
    Bytes(r.Fecha, limits_.textBytes);
    Bool(r.hora_Verano);
  }
  void Slot(const TDataCurvaDiaria& r) {
    if (r == TDataCurvaDiaria{}) {
      U8(0);
      return;
    }
    U8(1);
    Record(r);
  }

  bool Ok() const { return ok_ && out_.size() <= limits_.payloadBytes; }
  std::string Take() { return std::move(out_); }

 private:
  const TSpoolLimits& limits_;
  std::string out_;
  bool ok_ = true;
};

class Reader {
 public:
  Reader(std::string_view in, const TSpoolLimits& limits) : in_(in), limits_(limits) {}

  bool Failed() const { return !why_.empty(); }
  const std::string& Why() const { return why_; }
  bool AtEnd() const { return pos_ == in_.size(); }
  std::size_t Left() const { return in_.size() - pos_; }
  void Fail(const std::string& why) {
    if (why_.empty()) why_ = why + " at byte " + std::to_string(pos_);
  }

  uint8_t U8() {
    if (Failed()) return 0;
    if (Left() < 1) {
      Fail("truncated");
      return 0;
    }
    return static_cast<uint8_t>(in_[pos_++]);
  }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(U8()) << (8 * i);
    return v;
  }
  uint64_t U64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(U8()) << (8 * i);
    return v;
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  bool Bool() {
    const uint8_t v = U8();
    if (v > 1) Fail("bad Boolean " + std::to_string(v));
    return v == 1;
  }
  double F64() {
    const uint64_t bits = U64();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) Fail("bad time stamp");
    return v;
  }
  std::string Bytes(std::size_t limit, const char* what) {
    const uint32_t n = U32();
    if (Failed()) return {};
    if (n > limit) {
      Fail(std::string(what) + " of " + std::to_string(n) + " bytes");
      return {};
    }
    if (n > Left()) {
      Fail("truncated");
      return {};
    }
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  // A count no larger than its limit, nor than the elements the bytes left can hold.
  std::size_t Count(std::size_t limit, std::size_t minBytes, const char* what) {
    const uint32_t n = U32();
    if (Failed()) return 0;
    if (n > limit) {
      Fail(std::string(what) + " count " + std::to_string(n));
      return 0;
    }
    if (static_cast<std::size_t>(n) * minBytes > Left()) {
      Fail("truncated");
      return 0;
    }
    return n;
  }

  TDataCurvaDiaria Record() {
    TDataCurvaDiaria r;
    for (int32_t& v : r.Lecturas) v = I32();
    for (uint8_t& q : r.Qualificador) q = U8();
    r.Fecha = Bytes(limits_.textBytes, "record time");
    r.hora_Verano = Bool();
    return r;
  }
  TDataCurvaDiaria Slot() {
    const uint8_t tag = U8();
    if (tag == 0) return {};
    if (tag != 1) {
      Fail("bad slot mark " + std::to_string(tag));
      return {};
    }
    return Record();
  }

 private:
  std::string_view in_;
  const TSpoolLimits& limits_;
  std::size_t pos_ = 0;
  std::string why_;
};

}  // namespace

std::optional<std::string> EncodeSpooledTry(const std::string& codId, const TEmeter870_data& d) {
  const TSpoolLimits& limits = kSpoolLimits;
  Writer w(limits);
  for (char c : kMagic) w.U8(static_cast<uint8_t>(c));
  w.U8(kVersion);
  w.Bytes(codId, limits.idBytes);
  w.F64(d.TIMESTAMP);
  w.Bytes(d.Log, limits.logBytes);

  w.Count(d.CurvaDiaria.size(), limits.dailyRecords);
  for (const auto& r : d.CurvaDiaria) w.Record(r);
  w.Count(d.CurvaHoraria.size(), limits.profileDays);
  for (const auto& day : d.CurvaHoraria) {
    for (const auto& r : day) w.Slot(r);
  }
  w.Count(d.CurvaQHoraria.size(), limits.profileDays);
  for (const auto& day : d.CurvaQHoraria) {
    for (const auto& quarter : day) {
      for (const auto& r : quarter) w.Slot(r);
    }
  }
  w.Count(d.CierresFact.size(), limits.closures);
  for (const auto& c : d.CierresFact) {
    w.I32(c.contrato);
    w.I32(c.tarifa);
    for (uint32_t v : {c.A_absoluta, c.A_incremental, c.Ri_absoluta, c.Ri_incremental, c.Rc_absoluta,
                       c.Rc_incremental, c.MaxPotencia_A, c.ExcesoPot_A}) {
      w.U32(v);
    }
    for (uint8_t q : {c.CualificadorA, c.CualificadorMxPot, c.CualificadorExPot, c.CualificadorRc, c.CualificadorRi}) {
      w.U8(q);
    }
    w.Bytes(c.Inicio_periodo, limits.textBytes);
    w.Bytes(c.Fin_periodo, limits.textBytes);
    w.Bytes(c.FechamaxPot, limits.textBytes);
    w.Bool(c.EstacionInicio);
    w.Bool(c.EstacionFin);
    w.Bool(c.estacionmaxPot);
  }
  w.Count(d.Eventos.size(), limits.events);
  for (const auto& e : d.Eventos) {
    w.U8(e.DRIncidencia);
    w.U8(e.SPA);
    w.U8(e.SPQ);
    w.U8(e.SPI);
    w.Bytes(std::string_view(reinterpret_cast<const char*>(e.IECDate.data()), e.IECDate.size()), limits.tagBytes);
  }
  if (!w.Ok()) return std::nullopt;
  return w.Take();
}

bool DecodeSpooledTry(std::string_view bytes, std::string& codId, TEmeter870_data& out, std::string* why) {
  const TSpoolLimits& limits = kSpoolLimits;
  const auto fail = [&](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  if (bytes.size() > limits.payloadBytes) return fail("payload of " + std::to_string(bytes.size()) + " bytes");
  if (bytes.size() < kMagic.size() + 1 || bytes.substr(0, kMagic.size()) != kMagic) return fail("not a spooled try");
  if (static_cast<uint8_t>(bytes[kMagic.size()]) != kVersion) {
    return fail("unknown version " + std::to_string(static_cast<uint8_t>(bytes[kMagic.size()])));
  }
  Reader r(bytes.substr(kMagic.size() + 1), limits);

  std::string id = r.Bytes(limits.idBytes, "meter identifier");
  TEmeter870_data d;
  d.TIMESTAMP = r.F64();
  d.Log = r.Bytes(limits.logBytes, "log text");

  const std::size_t daily = r.Count(limits.dailyRecords, kMinRecordBytes, "daily record");
  d.CurvaDiaria.reserve(daily);
  for (std::size_t i = 0; i < daily && !r.Failed(); ++i) d.CurvaDiaria.push_back(r.Record());

  const std::size_t hourly = r.Count(limits.profileDays, 25 * kMinSlotBytes, "hourly day");
  d.CurvaHoraria.reserve(hourly);
  for (std::size_t i = 0; i < hourly && !r.Failed(); ++i) {
    TDataCurvaHoraria day;
    for (auto& slot : day) slot = r.Slot();
    d.CurvaHoraria.push_back(std::move(day));
  }

  const std::size_t quarterly = r.Count(limits.profileDays, 100 * kMinSlotBytes, "quarter-hourly day");
  d.CurvaQHoraria.reserve(quarterly);
  for (std::size_t i = 0; i < quarterly && !r.Failed(); ++i) {
    TDataCurvaQHoraria day;
    for (auto& quarter : day) {
      for (auto& slot : quarter) slot = r.Slot();
    }
    d.CurvaQHoraria.push_back(std::move(day));
  }

  const std::size_t closures = r.Count(limits.closures, kMinClosureBytes, "closure");
  d.CierresFact.reserve(closures);
  for (std::size_t i = 0; i < closures && !r.Failed(); ++i) {
    TCierresFacturacion c;
    c.contrato = r.I32();
    c.tarifa = r.I32();
    for (uint32_t* v : {&c.A_absoluta, &c.A_incremental, &c.Ri_absoluta, &c.Ri_incremental, &c.Rc_absoluta,
                        &c.Rc_incremental, &c.MaxPotencia_A, &c.ExcesoPot_A}) {
      *v = r.U32();
    }
    for (uint8_t* q :
         {&c.CualificadorA, &c.CualificadorMxPot, &c.CualificadorExPot, &c.CualificadorRc, &c.CualificadorRi}) {
      *q = r.U8();
    }
    c.Inicio_periodo = r.Bytes(limits.textBytes, "period start");
    c.Fin_periodo = r.Bytes(limits.textBytes, "period end");
    c.FechamaxPot = r.Bytes(limits.textBytes, "maximum demand time");
    c.EstacionInicio = r.Bool();
    c.EstacionFin = r.Bool();
    c.estacionmaxPot = r.Bool();
    d.CierresFact.push_back(std::move(c));
  }

  const std::size_t events = r.Count(limits.events, kMinEventBytes, "event");
  d.Eventos.reserve(events);
  for (std::size_t i = 0; i < events && !r.Failed(); ++i) {
    TIncidenciaIEC e;
    e.DRIncidencia = r.U8();
    e.SPA = r.U8();
    e.SPQ = r.U8();
    e.SPI = r.U8();
    const std::string tag = r.Bytes(limits.tagBytes, "event time tag");
    e.IECDate.assign(tag.begin(), tag.end());
    d.Eventos.push_back(std::move(e));
  }

  if (!r.Failed() && !r.AtEnd()) r.Fail(std::to_string(r.Left()) + " trailing bytes");
  if (r.Failed()) return fail(r.Why());

  codId = std::move(id);
  out.TIMESTAMP = d.TIMESTAMP;
  out.Log = std::move(d.Log);
  out.CurvaDiaria = std::move(d.CurvaDiaria);
  out.CurvaHoraria = std::move(d.CurvaHoraria);
  out.CurvaQHoraria = std::move(d.CurvaQHoraria);
  out.CierresFact = std::move(d.CierresFact);
  out.Eventos = std::move(d.Eventos);
  return true;
}

}  // namespace calv
