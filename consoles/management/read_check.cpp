#include "management/read_check.h"

#include <exception>

#include "management/db_access.h"
#include "management/texts.h"

namespace calv::mgmt {

namespace {

QString Quoted(const char* label) { return QLatin1Char('"') + QString::fromUtf8(label) + QLatin1Char('"'); }

}  // namespace

std::optional<MeterReadFacts> ReadFactsOf(db::Connection& config, const QString& meter) {
  const db::ResultSet meters = config.Query("SELECT * FROM t_meter_params_iec870 WHERE id_cnt = ?", {Text(meter)});
  if (meters.Empty()) return std::nullopt;
  const db::Row& m = meters[0];
  MeterReadFacts f;
  f.meter = meter;
  f.name = Str(m, "description");
  f.conx = Str(m, "cod_id_conx");
  // The columns the service converts when it loads a meter; one that does not convert keeps
  // the meter out of its connection.
  try {
    for (const char* column : {"direnlace", "pm", "password", "cierres_dia"}) m.AsInteger(column);
    f.quarterHourly = m.AsBool("curva_1");
    f.hourly = m.AsBool("curva_2");
    f.daily = m.AsBool("curva_3");
    f.closures = m.AsBool("cierres");
    f.tries = m.AsInteger("reintentos_dia");
    f.anyContract = m.AsBool("Contrato_1") || m.AsBool("Contrato_2") || m.AsBool("Contrato_3");
  } catch (const db::DbError& e) {
    f.unreadable = QString::fromUtf8(e.what());
  }
  try {
    f.events = m.AsBool("eventos");
  } catch (const std::exception&) {
    // An older table without the column, or a value that does not convert: no events.
  }
  f.startText = Str(m, "fecha_inicio");
  f.endText = Str(m, "fecha_fin");
  f.start = ServiceDate(m, "fecha_inicio");
  f.end = ServiceDate(m, "fecha_fin");

  const db::ResultSet conxs = config.Query(
      "SELECT cod_id_group, conx_activa FROM t_Calvastro3_connections WHERE cod_id_conx = ?", {Text(f.conx)});
  f.conxFound = !conxs.Empty();
  if (!f.conxFound) return f;
  f.plant = Str(conxs[0], "cod_id_group");
  try {
    f.conxActive = conxs[0].AsBool("conx_activa");
  } catch (const db::DbError&) {
    // A flag that does not convert leaves the connection inactive.
  }
  const db::ResultSet plants =
      config.Query("SELECT enabled FROM t_Calvastro3_groups WHERE cod_id_group = ?", {Text(f.plant)});
  f.plantFound = !plants.Empty();
  if (f.plantFound) {
    try {
      f.plantEnabled = plants[0].AsBool("enabled");
    } catch (const db::DbError&) {
      // A plant row that does not load runs disabled.
    }
  }
  return f;
}

QStringList WhyNotRead(const MeterReadFacts& f, const QDate& today, bool neverOnly) {
  QStringList why;
  if (f.conx.isEmpty()) {
    why << QStringLiteral("it has no connection");
  } else if (!f.conxFound) {
    why << QStringLiteral("its connection %1 is not in the configuration").arg(f.conx);
  } else {
    if (f.plant.isEmpty()) {
      why << QStringLiteral("its connection %1 has no plant").arg(f.conx);
    } else if (!f.plantFound) {
      why << QStringLiteral("the plant %1 of its connection %2 is not in the configuration").arg(f.plant, f.conx);
    } else if (!f.plantEnabled) {
      why << QStringLiteral("plant %1 is disabled (%2 is not ticked)").arg(f.plant, Quoted("Habilitado"));
    }
    if (!f.conxActive) why << QStringLiteral("its connection %1 is not active").arg(f.conx);
  }
  if (!f.unreadable.isEmpty()) {
    why << QStringLiteral("the service leaves it out: %1").arg(f.unreadable);
    return why;
  }
  // Read on the days after the start date, up to the end date.
  if (f.end <= f.start) {
    why << QStringLiteral("its %1 %2 is not after its %3 %4, so no day is left to read it on")
               .arg(Quoted("Fecha FinLecturas"), f.endText, Quoted("Fecha Inicio Lecturas"), f.startText);
  } else if (today > f.end) {
    why << QStringLiteral("its %1 %2 has passed").arg(Quoted("Fecha FinLecturas"), f.endText);
  } else if (today <= f.start && !neverOnly) {
    why << QStringLiteral("it is read only from %1 on, the day after its %2")
               .arg(MeterDate(f.start.addDays(1)), Quoted("Fecha Inicio Lecturas"));
  }
  if (!f.quarterHourly && !f.hourly && !f.daily && !f.events) {
    if (!f.closures) {
      why << QStringLiteral("none of %1, %2, %3 and %4 is ticked")
                 .arg(Quoted("Curva Cuartihoraria"), Quoted("Curva Horaria"), Quoted("Curva Diaria"),
                      Quoted("Cierre Mensual"));
    } else if (!f.anyContract) {
      why << QStringLiteral("its only reading, %1, has none of %2, %3 and %4 ticked")
                 .arg(Quoted("Cierre Mensual"), Quoted("Contrato1"), Quoted("Contrato2"), Quoted("Contrato3"));
    }
  }
  if (f.tries <= 0) {
    why << QStringLiteral("its %1 is %2, so the service never tries it").arg(Quoted("Reintentos")).arg(f.tries);
  }
  return why;
}

}  // namespace calv::mgmt
