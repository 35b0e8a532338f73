/*
 * Checks the record types. Blanking empties a reading but keeps its events and sets COD_ERROR to
 * "0". Copying or assigning a plant duplicates each connection and device holder, keeping each
 * device's class and every empty holder. A DevicePtr copies deeply, a move empties the source, and
 * Clone keeps the dynamic class.
 */
#include "model/records.h"

#include <gtest/gtest.h>

#include <memory>

namespace calv {
namespace {

// The qualifier and summer flag are set away from their defaults, so losing either on a blank or a
// copy shows.
TDataCurvaDiaria Slot(int32_t active, const std::string& fecha) {
  TDataCurvaDiaria d;
  d.Lecturas[0] = active;
  d.Qualificador[0] = 0x80;
  d.Fecha = fecha;
  d.hora_Verano = true;
  return d;
}

// Every field holds a value other than its default, so comparing with a default record catches
// each field a blank leaves behind.
TEmeter870_data FullReading() {
  TEmeter870_data r;
  r.COD_ERROR = "16384";
  r.TIMESTAMP = 45000.5;
  r.CurvaDiaria.push_back(Slot(1, "01/01/2024 00:00:00"));
  TDataCurvaHoraria hours;
  hours[3] = Slot(2, "01/01/2024 03:00:00");
  r.CurvaHoraria.push_back(hours);
  TDataCurvaQHoraria quarters;
  quarters[2][24] = Slot(3, "01/01/2024 23:45:00");
  r.CurvaQHoraria.push_back(quarters);
  TCierresFacturacion c;
  c.contrato = 1;
  c.A_absoluta = 99;
  r.CierresFact.push_back(c);
  r.Eventos.push_back({0x0B, 0x02, 0x01, 0x01, {1, 2, 3, 4, 5, 6, 7}});
  r.Eventos.push_back({0x0C, 0x03, 0x00, 0x00, {9, 9, 9}});
  r.Log = " Leida Curva Diaria hasta 01/01/2024. ";
  r.fecha_ult_intento = 1;
  r.fecha_ult_curva_1 = 2;
  r.fecha_ult_curva_2 = 3;
  r.fecha_ult_curva_3 = 4;
  r.fecha_ult_cierre = 5;
  r.fecha_ult_evento = 6;
  r.intentos_dia = 3;
  r.SerialNumber = "ZIV 123456";
  return r;
}

TEST(BlankData, KeepsEventsAndEmptiesEverythingElse) {
  TEmeter870_data r = FullReading();
  const auto events = r.Eventos;

  TBlankData().BlankEmeterData(r);

  // Comparing with a default record also checks that TIMESTAMP, the progress dates, intentos_dia
  // and SerialNumber are reset.
  TEmeter870_data expected;
  expected.COD_ERROR = "0";
  expected.Eventos = events;
  EXPECT_EQ(r, expected);
}

std::unique_ptr<TContador> Meter(const std::string& id) {
  auto m = std::make_unique<TContador>();
  m->COD_ID_GROUP = "G1";
  m->COD_ID = id;
  m->COD_ID_UNIQUE = "CON" + id;
  m->direnlace = 7;
  m->conf.cups = "ES00" + id;
  m->DATAEM = FullReading();
  return m;
}

// Each connection holds a meter, a plain device and an empty holder, in that order, which Scribble
// and ExpectPristine index directly.
TReaderGroup PlantWithDevices() {
  TReaderGroup g;
  g.cod_id_group = "G1";
  for (const char* conx : {"C1", "C2"}) {
    Tconnection c;
    c.COD_ID_CONX = conx;
    c.DISPOSITIVOS.push_back(Meter(std::string(conx) + "M"));
    auto other = std::make_unique<Tdevice>();
    other->COD_ID_UNIQUE = std::string("UNK") + conx;
    c.DISPOSITIVOS.push_back(std::move(other));
    c.DISPOSITIVOS.push_back(nullptr);
    g.conexiones.push_back(std::move(c));
  }
  return g;
}

// Changes every kind of state a copy could share with its original.
void Scribble(TReaderGroup& g) {
  for (Tconnection& c : g.conexiones) {
    c.COD_ID_CONX += "x";
    TContador* m = c.DISPOSITIVOS[0].AsContador();
    m->MODO_OP = TModoOpstate::MODEX_OK;
    m->conf.cups = "changed";
    m->DATAEM.CurvaDiaria[0].Lecturas[0] = -1;
    m->DATAEM.CurvaQHoraria[0][2][24].Fecha.clear();
    m->DATAEM.Eventos.clear();
    m->DATAEM.Log = "changed";
    c.DISPOSITIVOS[1]->COD_ID_UNIQUE = "changed";
    // Filling the empty holder in a copy must leave the original's holder empty.
    c.DISPOSITIVOS[2].reset(std::make_unique<TContador>());
  }
}

// The meter's mode is never set, so a stored mode of MODEX_COMM_ERROR shows that Scribble's
// MODEX_OK did not reach this group.
void ExpectPristine(const TReaderGroup& g) {
  const TReaderGroup fresh = PlantWithDevices();
  ASSERT_EQ(g.conexiones.size(), fresh.conexiones.size());
  for (size_t i = 0; i < g.conexiones.size(); ++i) {
    const Tconnection& c = g.conexiones[i];
    EXPECT_EQ(c.COD_ID_CONX, fresh.conexiones[i].COD_ID_CONX);
    ASSERT_EQ(c.DISPOSITIVOS.size(), 3u);
    const TContador* m = c.DISPOSITIVOS[0].AsContador();
    const TContador* fm = fresh.conexiones[i].DISPOSITIVOS[0].AsContador();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->MODO_OP, TModoOpstate::MODEX_COMM_ERROR);
    EXPECT_EQ(m->conf, fm->conf);
    EXPECT_EQ(m->DATAEM, fm->DATAEM);
    ASSERT_TRUE(c.DISPOSITIVOS[1]);
    EXPECT_EQ(c.DISPOSITIVOS[1]->Class(), DeviceClass::Device);
    EXPECT_EQ(c.DISPOSITIVOS[1]->COD_ID_UNIQUE, fresh.conexiones[i].DISPOSITIVOS[1]->COD_ID_UNIQUE);
    EXPECT_FALSE(c.DISPOSITIVOS[2]);
  }
}

TEST(RecordCopies, PlantCopyIsDeep) {
  const TReaderGroup original = PlantWithDevices();

  TReaderGroup constructed = original;
  ExpectPristine(constructed);  // classes, empty holders and contents come across
  Scribble(constructed);

  TReaderGroup assigned;
  // Assigning over five existing connections must not leave the target sharing any device with the
  // original.
  assigned.conexiones.resize(5);
  assigned = original;
  Scribble(assigned);

  ExpectPristine(original);
}

TEST(RecordCopies, MovedHolderLeavesNoSharedDevice) {
  DevicePtr a = Meter("1");
  // The copy is deep: b's new log leaves a with FullReading's log.
  DevicePtr b = a;
  b.AsContador()->DATAEM.Log = "b";
  DevicePtr c = std::move(b);
  EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move): the move empties the holder
  EXPECT_EQ(c.AsContador()->DATAEM.Log, "b");
  EXPECT_EQ(a.AsContador()->DATAEM.Log, FullReading().Log);
}

TEST(RecordCopies, CloneKeepsTheClass) {
  const TContador meter;
  const Tdevice plain;
  EXPECT_EQ(meter.Clone()->Class(), DeviceClass::Contador);
  EXPECT_EQ(plain.Clone()->Class(), DeviceClass::Device);
  EXPECT_EQ(AsContador(plain.Clone().get()), nullptr);
}

}  // namespace
}  // namespace calv
