// The spooled try's byte layout: what is encoded decodes to the same readings, and a damaged
// payload (cut short, a byte changed, a count or length beyond its limit, bytes after the
// end) is refused with a reason and leaves the target record alone.

#include "model/spool_payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace calv {
namespace {

using namespace std::string_literals;

TDataCurvaDiaria Rec(int32_t base, const std::string& fecha, bool summer = false) {
  TDataCurvaDiaria r;
  for (size_t i = 0; i < 6; ++i) {
    r.Lecturas[i] = base + static_cast<int32_t>(i);
    r.Qualificador[i] = static_cast<uint8_t>(0x80 + i);
  }
  r.Fecha = fecha;
  r.hora_Verano = summer;
  return r;
}

// Something of every kind, with the values at their edges.
TEmeter870_data Full() {
  TEmeter870_data d;
  d.TIMESTAMP = 45365.25;
  d.Log = " Intento #1.  Leida Curva Diaria hasta 12/03/2024 00:00:00. ";
  d.CurvaDiaria = {Rec(INT32_MIN, "2024-03-12 00:00:00", true), Rec(INT32_MAX - 6, "")};
  TDataCurvaHoraria h{};
  h[0] = Rec(1, "2024-03-11 01:00:00");
  h[24] = Rec(2, "2024-03-12 00:00:00");
  h[7].Lecturas[2] = 5;  // a slot with readings but no time stays as it is
  d.CurvaHoraria = {h, TDataCurvaHoraria{}};
  TDataCurvaQHoraria q{};
  q[3][24] = Rec(3, "2024-03-12 00:00:00", true);
  q[0][0] = Rec(4, "2024-03-11 00:15:00");
  d.CurvaQHoraria = {q};
  TCierresFacturacion c;
  c.contrato = 3;
  c.tarifa = -1;
  c.A_absoluta = 4294967295u;
  c.A_incremental = 1;
  c.Ri_absoluta = 2;
  c.Ri_incremental = 3;
  c.Rc_absoluta = 4;
  c.Rc_incremental = 5;
  c.MaxPotencia_A = 6;
  c.ExcesoPot_A = 7;
  c.CualificadorA = 8;
  c.CualificadorMxPot = 9;
  c.CualificadorExPot = 10;
  c.CualificadorRc = 11;
  c.CualificadorRi = 255;
  c.Inicio_periodo = "2024-02-01 00:00:00";
  c.Fin_periodo = "2024-03-01 00:00:00";
  c.FechamaxPot = "2024-02-14 12:15:00";
  c.EstacionFin = true;
  c.estacionmaxPot = true;
  d.CierresFact = {c};
  d.Eventos = {{52, 3, 1, 1, {0, 7, 15, 14, 5, 3, 24}}, {1, 2, 3, 0, {}}, {9, 9, 9, 9, {1, 2, 3, 4, 5}}};
  return d;
}

TEST(SpoolPayload, RoundTrips) {
  struct Case {
    const char* name;
    std::string id;
    TEmeter870_data data;
  };
  TEmeter870_data logOnly;
  logOnly.Log = "Intentos de lectura del dia superados";
  TEmeter870_data oddTexts = Full();
  // Texts travel as bytes: quotes, zero bytes and bytes that are no UTF-8 stay as they were.
  oddTexts.Log = "it's \0 \xff\xfe done"s;
  oddTexts.CurvaDiaria[0].Fecha = "\0\x01"s;
  TEmeter870_data many;
  many.CurvaQHoraria.assign(91, Full().CurvaQHoraria[0]);
  many.CurvaHoraria.assign(91, Full().CurvaHoraria[0]);
  many.Eventos.assign(5000, Full().Eventos[0]);
  const std::vector<Case> cases = {
      {"nothing", "", TEmeter870_data{}},
      {"log only", "17", logOnly},
      {"every kind", "M-0001", Full()},
      {"odd bytes", "a\0b"s, oddTexts},
      {"a long try", "77", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> bytes = EncodeSpooledTry(c.id, c.data);
    ASSERT_TRUE(bytes.has_value());
    std::string id = "before";
    TEmeter870_data out;
    out.COD_ERROR = "128";
    out.fecha_ult_curva_3 = 7;
    out.SerialNumber = "Z1";
    std::string why;
    ASSERT_TRUE(DecodeSpooledTry(*bytes, id, out, &why)) << why;
    EXPECT_EQ(id, c.id);
    // The progress and state fields are not part of a spooled try: they are left alone.
    TEmeter870_data want = c.data;
    want.COD_ERROR = "128";
    want.fecha_ult_curva_3 = 7;
    want.SerialNumber = "Z1";
    EXPECT_EQ(out, want);
  }
}

TEST(SpoolPayload, WhatTheDecoderWouldRefuseIsNotEncoded) {
  struct Case {
    const char* name;
    std::string id;
    std::function<void(TEmeter870_data&)> change;
  };
  const std::vector<Case> cases = {
      {"identifier", std::string(kSpoolLimits.idBytes + 1, 'x'), [](TEmeter870_data&) {}},
      {"log text", "1", [](TEmeter870_data& d) { d.Log.assign(kSpoolLimits.logBytes + 1, 'l'); }},
      {"record time", "1", [](TEmeter870_data& d) { d.CurvaDiaria[0].Fecha.assign(kSpoolLimits.textBytes + 1, '1'); }},
      {"daily records", "1",
       [](TEmeter870_data& d) { d.CurvaDiaria.assign(kSpoolLimits.dailyRecords + 1, d.CurvaDiaria[0]); }},
      {"hourly days", "1",
       [](TEmeter870_data& d) { d.CurvaHoraria.assign(kSpoolLimits.profileDays + 1, d.CurvaHoraria[0]); }},
      {"event tag", "1", [](TEmeter870_data& d) { d.Eventos[0].IECDate.assign(kSpoolLimits.tagBytes + 1, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TEmeter870_data d = Full();
    c.change(d);
    EXPECT_FALSE(EncodeSpooledTry(c.id, d).has_value());
  }
}

// Little-endian 32-bit value at a position of the payload.
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

TEST(SpoolPayload, DamagedPayloadsAreRefused) {
  const std::string good = *EncodeSpooledTry("17", Full());
  // Offsets of the layout's first fields: magic (4), version (1), id length (4) and "17",
  // time stamp (8), log length.
  const size_t idLength = 5;
  const size_t logLength = idLength + 4 + 2 + 8;
  const size_t dailyCount = logLength + 4 + Full().Log.size();
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* why;  // the start of the reason
  };
  const std::vector<Case> cases = {
      {"empty", [](std::string& s) { s.clear(); }, "not a spooled try"},
      {"other magic", [](std::string& s) { s[0] = 'X'; }, "not a spooled try"},
      {"later version", [](std::string& s) { s[4] = 2; }, "unknown version 2"},
      {"id longer than allowed", [&](std::string& s) { Put32(s, idLength, 257); }, "meter identifier of 257 bytes"},
      {"log longer than the payload", [&](std::string& s) { Put32(s, logLength, 60000); }, "truncated"},
      {"time stamp not a number",
       [&](std::string& s) {
         for (size_t i = 0; i < 8; ++i) s[idLength + 6 + i] = '\xff';
       },
       "bad time stamp"},
      {"log beyond its limit", [&](std::string& s) { Put32(s, logLength, 70000); }, "log text of 70000 bytes"},
      {"too many daily records", [&](std::string& s) { Put32(s, dailyCount, 1001); }, "daily record count 1001"},
      {"more daily records than bytes", [&](std::string& s) { Put32(s, dailyCount, 1000); }, "truncated"},
      // The events take the last 40 bytes; the closure's last Boolean comes before them.
      {"a Boolean of 2", [](std::string& s) { s[s.size() - 41] = 2; }, "bad Boolean 2"},
      {"one byte more", [](std::string& s) { s.push_back('\0'); }, "1 trailing bytes"},
      {"one byte less", [](std::string& s) { s.pop_back(); }, "truncated"},
      {"beyond the payload limit", [](std::string& s) { s.resize(kSpoolLimits.payloadBytes + 1); }, "payload of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    c.damage(bad);
    std::string id = "before";
    TEmeter870_data out;
    out.Log = "untouched";
    std::string why;
    EXPECT_FALSE(DecodeSpooledTry(bad, id, out, &why));
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    EXPECT_EQ(id, "before");
    EXPECT_EQ(out.Log, "untouched");
    EXPECT_TRUE(out.CurvaDiaria.empty());
  }
  // Cut short anywhere, it never decodes.
  for (size_t n = 0; n < good.size(); ++n) {
    std::string id;
    TEmeter870_data out;
    EXPECT_FALSE(DecodeSpooledTry(std::string_view(good).substr(0, n), id, out)) << n;
  }
}

}  // namespace
}  // namespace calv
