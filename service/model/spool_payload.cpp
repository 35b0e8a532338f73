/*
 * Turns one try's readings into the spool byte layout and back. Writer appends little-endian
 * fields to a growing string and, when a text or count goes over its limit, only clears its ok
 * flag, so EncodeSpooledTry writes everything and checks once at the end, the total size included.
 * Reader walks a view with a position and keeps the first failure with its byte offset.
 * DecodeSpooledTry checks size, magic and version, reads into a local record and copies it into
 * the caller's only once every byte has been used. Writer and Reader must visit fields in the same
 * order, or every later field shifts.
 */
#include "model/spool_payload.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace calv {

namespace {

// The magic text and the version byte open every payload; the decoder refuses any other version
// byte before it reads anything else.
constexpr std::string_view kMagic = "CSPL";
constexpr uint8_t kVersion = 1;

// Fewest bytes an element can take, so a count can be checked against what is left before
// anything is reserved.
constexpr std::size_t kMinRecordBytes = 6 * 4 + 6 + 4 + 1;
// A slot is at least its mark byte, so an hourly day needs at least 25 bytes and a quarter-hourly
// day 100.
constexpr std::size_t kMinSlotBytes = 1;
// Two contract ints, eight 32-bit values, five qualifier bytes, three empty texts of 4 length
// bytes each and three Booleans: 8 + 32 + 5 + 12 + 3 = 60 bytes.
constexpr std::size_t kMinClosureBytes = 2 * 4 + 8 * 4 + 5 + 3 * 4 + 3;
// Four event bytes plus the 4-byte length of an empty time tag.
constexpr std::size_t kMinEventBytes = 4 + 4;

// Holds a reference to the limits, which must outlive the writer; kSpoolLimits, a namespace
// constant, does.
class Writer {
 public:
  explicit Writer(const TSpoolLimits& limits) : limits_(limits) {}

  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  // Least significant byte first: 0x01020304 is written as 04 03 02 01.
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
  }
  // The two's-complement bits as they are: -1 becomes FF FF FF FF, and Reader::I32 turns them back
  // into -1.
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  // The double's bit pattern, not a converted value; the decoder refuses a pattern that is NaN or
  // infinite.
  void F64(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    U64(bits);
  }
  // An over-limit text is still written whole, so the encoding stays in step; only the flag
  // records the breach.
  void Bytes(std::string_view s, std::size_t limit) {
    if (s.size() > limit) ok_ = false;
    U32(static_cast<uint32_t>(s.size()));
    out_.append(s.data(), s.size());
  }
  void Count(std::size_t n, std::size_t limit) {
    if (n > limit) ok_ = false;
    U32(static_cast<uint32_t>(n));
  }

  // Same field order as Reader::Record: six readings, six qualifiers, time text, summer-time flag.
  void Record(const TDataCurvaDiaria& r) {
    for (int32_t v : r.Lecturas) I32(v);
    for (uint8_t q : r.Qualificador) U8(q);
    Bytes(r.Fecha, limits_.textBytes);
    Bool(r.hora_Verano);
  }
  // A slot equal to a default record costs one 0 byte and decodes back to a default record. A day
  // with 3 filled slots of 25 is 22 single bytes plus 3 times (1 + record).
  void Slot(const TDataCurvaDiaria& r) {
    if (r == TDataCurvaDiaria{}) {
      U8(0);
      return;
    }
    U8(1);
    Record(r);
  }
  void HourlyDay(const TDataCurvaHoraria& day) {
    for (const auto& r : day) Slot(r);
  }
  void QuarterHourlyDay(const TDataCurvaQHoraria& day) {
    for (const auto& quarter : day) HourlyDay(quarter);
  }
  // Same field order as Reader::Closure; the three period texts share the textBytes limit.
  void Closure(const TCierresFacturacion& c) {
    I32(c.contrato);
    I32(c.tarifa);
    for (uint32_t v : {c.A_absoluta, c.A_incremental, c.Ri_absoluta, c.Ri_incremental, c.Rc_absoluta,
                       c.Rc_incremental, c.MaxPotencia_A, c.ExcesoPot_A}) {
      U32(v);
    }
    for (uint8_t q : {c.CualificadorA, c.CualificadorMxPot, c.CualificadorExPot, c.CualificadorRc, c.CualificadorRi}) {
      U8(q);
    }
    Bytes(c.Inicio_periodo, limits_.textBytes);
    Bytes(c.Fin_periodo, limits_.textBytes);
    Bytes(c.FechamaxPot, limits_.textBytes);
    Bool(c.EstacionInicio);
    Bool(c.EstacionFin);
    Bool(c.estacionmaxPot);
  }
  // The time tag goes out as a byte string under tagBytes (16), so a tag longer than 16 bytes
  // makes the whole payload refused.
  void Event(const TIncidenciaIEC& e) {
    U8(e.DRIncidencia);
    U8(e.SPA);
    U8(e.SPQ);
    U8(e.SPI);
    Bytes(std::string_view(reinterpret_cast<const char*>(e.IECDate.data()), e.IECDate.size()), limits_.tagBytes);
  }
  // A count and its elements.
  template <class T>
  void Sequence(const std::vector<T>& elements, std::size_t limit, void (Writer::*one)(const T&)) {
    // The count is checked against its own limit; each element is written by the member function
    // passed in.
    Count(elements.size(), limit);
    for (const T& e : elements) (this->*one)(e);
  }

  // Both the per-field limits and the total of 16 MiB, header included.
  bool Ok() const { return ok_ && out_.size() <= limits_.payloadBytes; }
  // Moves the buffer out; the writer holds nothing useful after this.
  std::string Take() { return std::move(out_); }

 private:
  const TSpoolLimits& limits_;
  std::string out_;
  bool ok_ = true;
};

// Once a read fails, U8 returns 0 without moving, so the remaining reads yield zeros and empty
// texts; callers check Failed once at the end instead of after each field.
class Reader {
 public:
  Reader(std::string_view in, const TSpoolLimits& limits) : in_(in), limits_(limits) {}

  bool Failed() const { return !why_.empty(); }
  const std::string& Why() const { return why_; }
  bool AtEnd() const { return pos_ == in_.size(); }
  std::size_t Left() const { return in_.size() - pos_; }
  // Only the first reason is kept. The offset counts from the view the reader got, which starts
  // after magic and version, so byte 0 is the first length byte of the identifier.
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
  // A truncation partway leaves a partial value, which callers discard because Failed is then
  // true.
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
  // Only 0 and 1 are accepted; a 2 fails with "bad Boolean 2" but still returns false.
  bool Bool() {
    const uint8_t v = U8();
    if (v > 1) Fail("bad Boolean " + std::to_string(v));
    return v == 1;
  }
  // TIMESTAMP is the only F64 field, hence the message.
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
    // The limit is checked before the bytes left, so a huge length reports its size rather than a
    // truncation and nothing is allocated.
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
    // With the shown limits n times minBytes stays small. Example: 1000 daily records need at
    // least 35000 bytes left, else "truncated" before any reservation.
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
  // Mark 0 gives a default record, as Writer::Slot wrote it; any mark but 0 or 1 fails.
  TDataCurvaDiaria Slot() {
    const uint8_t tag = U8();
    if (tag == 0) return {};
    if (tag != 1) {
      Fail("bad slot mark " + std::to_string(tag));
      return {};
    }
    return Record();
  }
  TDataCurvaHoraria HourlyDay() {
    TDataCurvaHoraria day;
    for (auto& slot : day) slot = Slot();
    return day;
  }
  TDataCurvaQHoraria QuarterHourlyDay() {
    TDataCurvaQHoraria day;
    for (auto& quarter : day) quarter = HourlyDay();
    return day;
  }
  TCierresFacturacion Closure() {
    TCierresFacturacion c;
    c.contrato = I32();
    c.tarifa = I32();
    for (uint32_t* v : {&c.A_absoluta, &c.A_incremental, &c.Ri_absoluta, &c.Ri_incremental, &c.Rc_absoluta,
                        &c.Rc_incremental, &c.MaxPotencia_A, &c.ExcesoPot_A}) {
      *v = U32();
    }
    for (uint8_t* q :
         {&c.CualificadorA, &c.CualificadorMxPot, &c.CualificadorExPot, &c.CualificadorRc, &c.CualificadorRi}) {
      *q = U8();
    }
    c.Inicio_periodo = Bytes(limits_.textBytes, "period start");
    c.Fin_periodo = Bytes(limits_.textBytes, "period end");
    c.FechamaxPot = Bytes(limits_.textBytes, "maximum demand time");
    c.EstacionInicio = Bool();
    c.EstacionFin = Bool();
    c.estacionmaxPot = Bool();
    return c;
  }
  // The tag bytes are copied as they are; a tag shorter than 7 bytes is kept short.
  TIncidenciaIEC Event() {
    TIncidenciaIEC e;
    e.DRIncidencia = U8();
    e.SPA = U8();
    e.SPQ = U8();
    e.SPI = U8();
    const std::string tag = Bytes(limits_.tagBytes, "event time tag");
    e.IECDate.assign(tag.begin(), tag.end());
    return e;
  }
  // A count (see Count) and its elements, up to the first failure.
  template <class T>
  std::vector<T> Sequence(std::size_t limit, std::size_t minBytes, const char* what, T (Reader::*one)()) {
    // The reservation comes after Count has checked n against the bytes left, so a damaged count
    // cannot force a large allocation.
    const std::size_t n = Count(limit, minBytes, what);
    std::vector<T> elements;
    elements.reserve(n);
    // Stops at the first failure, so a damaged payload yields a partial vector that the caller
    // then throws away.
    for (std::size_t i = 0; i < n && !Failed(); ++i) elements.push_back((this->*one)());
    return elements;
  }

 private:
  std::string_view in_;
  const TSpoolLimits& limits_;
  std::size_t pos_ = 0;
  std::string why_;
};

}  // namespace

// COD_ERROR, SerialNumber and the progress dates and counters are not written, so a decoded try
// carries none of them.
std::optional<std::string> EncodeSpooledTry(const std::string& codId, const TEmeter870_data& d) {
  const TSpoolLimits& limits = kSpoolLimits;
  Writer w(limits);
  // Each magic character goes out as one byte, four in all.
  for (char c : kMagic) w.U8(static_cast<uint8_t>(c));
  w.U8(kVersion);
  w.Bytes(codId, limits.idBytes);
  w.F64(d.TIMESTAMP);
  w.Bytes(d.Log, limits.logBytes);

  w.Sequence(d.CurvaDiaria, limits.dailyRecords, &Writer::Record);
  w.Sequence(d.CurvaHoraria, limits.profileDays, &Writer::HourlyDay);
  w.Sequence(d.CurvaQHoraria, limits.profileDays, &Writer::QuarterHourlyDay);
  w.Sequence(d.CierresFact, limits.closures, &Writer::Closure);
  w.Sequence(d.Eventos, limits.events, &Writer::Event);
  // Empty when any text or count passed its limit or the whole payload passed 16 MiB, the same
  // bounds the decoder enforces.
  if (!w.Ok()) return std::nullopt;
  return w.Take();
}

bool DecodeSpooledTry(std::string_view bytes, std::string& codId, TEmeter870_data& out, std::string* why) {
  const TSpoolLimits& limits = kSpoolLimits;
  const auto fail = [&](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  // The size bound comes first, before any parsing.
  if (bytes.size() > limits.payloadBytes) return fail("payload of " + std::to_string(bytes.size()) + " bytes");
  // At least the four magic bytes and the version byte.
  if (bytes.size() < kMagic.size() + 1 || bytes.substr(0, kMagic.size()) != kMagic) return fail("not a spooled try");
  if (static_cast<uint8_t>(bytes[kMagic.size()]) != kVersion) {
    return fail("unknown version " + std::to_string(static_cast<uint8_t>(bytes[kMagic.size()])));
  }
  Reader r(bytes.substr(kMagic.size() + 1), limits);

  std::string id = r.Bytes(limits.idBytes, "meter identifier");
  TEmeter870_data d;
  d.TIMESTAMP = r.F64();
  d.Log = r.Bytes(limits.logBytes, "log text");

  d.CurvaDiaria = r.Sequence(limits.dailyRecords, kMinRecordBytes, "daily record", &Reader::Record);
  d.CurvaHoraria = r.Sequence(limits.profileDays, 25 * kMinSlotBytes, "hourly day", &Reader::HourlyDay);
  d.CurvaQHoraria =
      r.Sequence(limits.profileDays, 100 * kMinSlotBytes, "quarter-hourly day", &Reader::QuarterHourlyDay);
  d.CierresFact = r.Sequence(limits.closures, kMinClosureBytes, "closure", &Reader::Closure);
  d.Eventos = r.Sequence(limits.events, kMinEventBytes, "event", &Reader::Event);

  // Every byte must be consumed: three extra bytes at the end give "3 trailing bytes at byte N".
  if (!r.Failed() && !r.AtEnd()) r.Fail(std::to_string(r.Left()) + " trailing bytes");
  if (r.Failed()) return fail(r.Why());

  // Reached only on success, so a refused payload leaves codId and out untouched; fields of out
  // not in the payload keep their values.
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
