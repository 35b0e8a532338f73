-- A small source configuration: one instance ("Calvastro3") with two plants, each with one
-- meter connection and one meter; the first plant also runs a loop-back line test. Used by the
-- tests and the screenshot tools; scripts/demo runs demo-config.sql. Identifiers are numbers,
-- which the database gives new rows, so the management program edits this configuration too.
CREATE TABLE IF NOT EXISTS "t_Calvastro3_instances" ("COD_ID" TEXT NOT NULL UNIQUE PRIMARY KEY, "CALVASTRO3_NAME" TEXT,
  "CALVASTRO3_INFO" TEXT, "HOSTNAME" TEXT, "CONSOLEPORT" INTEGER, "TM2_232PORT" INTEGER, "TM2_485PORT" INTEGER,
  "TM2_LIMITED" TEXT, "TM2InactivityPer" INTEGER, "SrvInactivityPer" INTEGER);
CREATE TABLE IF NOT EXISTS "t_Calvastro3_groups" ("COD_ID_GROUP" INTEGER PRIMARY KEY, "GROUP_NAME" TEXT,
  "GROUP_INFO" TEXT, "INSTANCE_ID" TEXT, "enabled" INTEGER, "sql_connection" TEXT, "FORWARD_ID" TEXT, "timezone" TEXT,
  "AutoReportDay" INTEGER, "AutoReportFolder" TEXT, "AutoReport_1" INTEGER, "AutoReport_2" INTEGER,
  "AutoReport_3" INTEGER, "AutoReport_C" INTEGER, "updated_timestamp" TEXT);
CREATE TABLE IF NOT EXISTS "t_Calvastro3_sql_config" ("SQL_CONNECTION" INTEGER PRIMARY KEY,
  "SQL_CON_NAME" TEXT, "HOSTNAME" TEXT, "DATABASE" TEXT, "USERNAME" TEXT, "PASSWORD" TEXT, "PORT" INTEGER,
  "SQL_SERVER_TYPE" TEXT);
CREATE TABLE IF NOT EXISTS "t_Calvastro3_forward" ("COD_ID_FWD" TEXT NOT NULL UNIQUE PRIMARY KEY, "PUERTO" INTEGER,
  "INACTIVITYPER" INTEGER, "COD_ID_FILTER" TEXT);
CREATE TABLE IF NOT EXISTS "t_Calvastro3_ipfilter" ("COD_ID_FILTER" TEXT NOT NULL UNIQUE PRIMARY KEY,
  "TIMEFILTERFROM" TEXT, "TIMEFILTERTO" TEXT, "BLACKLIST" TEXT, "WHITELIST" TEXT);
CREATE TABLE IF NOT EXISTS "t_Calvastro3_connections" ("COD_ID_CONX" INTEGER PRIMARY KEY,
  "COD_ID_GROUP" TEXT NOT NULL, "CONX_NAME" TEXT, "CONX_INFO" TEXT, "HORA_INICIO" TEXT, "HORA_FIN" TEXT,
  "FWD_ENABLED" INTEGER, "LOCAL_FWD_ID" INTEGER, "TIPO_CONX" INTEGER, "PROTOCOLO_CONX" TEXT, "CONX_PARAMS" TEXT,
  "CONX_ACTIVA" INTEGER, "TIMEOUT" INTEGER, "FRAMEPAUSE" INTEGER, "ENDPAUSE" INTEGER, "ReadDaysLimit" INTEGER,
  "FULLLOG" INTEGER);
CREATE TABLE IF NOT EXISTS "t_meter_params_iec870" ("id_cnt" INTEGER PRIMARY KEY,
  "cod_id_conx" TEXT NOT NULL, "cod_id_group" TEXT NOT NULL, "cups" TEXT, "description" TEXT, "direnlace" INTEGER,
  "pm" INTEGER, "password" INTEGER, "eventos" INTEGER, "curva_1" INTEGER, "curva_2" INTEGER, "curva_3" INTEGER,
  "cierres" INTEGER, "cierres_dia" INTEGER, "reintentos_dia" INTEGER, "Contrato_1" INTEGER, "Contrato_2" INTEGER,
  "Contrato_3" INTEGER, "fecha_inicio" TEXT, "fecha_fin" TEXT);

INSERT INTO t_Calvastro3_instances VALUES ('1', 'Calvastro3', 'Demo instance', '', 0, 0, 0, '', 0, 0);
INSERT INTO t_Calvastro3_sql_config VALUES (1, 'Demo output', '', 'readings.sqlite3', '', '', 0, 'DBSQLite');
INSERT INTO t_Calvastro3_groups VALUES (1, 'North Farm', 'Solar plant north', '1', 1, '1', '0', '1',
  0, '', 0, 0, 0, 0, '01-12-2026 10:00:00');
INSERT INTO t_Calvastro3_groups VALUES (2, 'South Farm', 'Wind plant south', '1', 1, '1', '0', 'Atlantic/Canary',
  0, '', 0, 0, 0, 0, '01-12-2026 10:00:00');
INSERT INTO t_Calvastro3_connections VALUES (1, '1', 'North line', 'TCP link to the north meters', '00:00', '00:00',
  0, 0, 1, '2', '127.0.0.1:20001', 1, 10000, 100, 120000, 7, 0);
INSERT INTO t_Calvastro3_connections VALUES (2, '2', 'South line', 'TCP link to the south meters', '00:00', '00:00',
  0, 0, 1, '2', '127.0.0.1:20002', 1, 10000, 100, 120000, 7, 0);
-- A loop-back line test beside the meter link: protocol 1 over the in-memory link.
INSERT INTO t_Calvastro3_connections VALUES (3, '1', 'LineTest', 'Loop-back line test', '00:00', '00:00',
  0, 0, 0, '1', 'loopback', 1, 10000, 100, 5000, 7, 0);
INSERT INTO t_meter_params_iec870 VALUES (1, '1', '1', 'ES0000000000000001AA', 'North main meter', 1, 1, 1,
  1, 1, 1, 1, 1, 1, 3, 1, 0, 0, '01/01/2026', '31/12/2099');
INSERT INTO t_meter_params_iec870 VALUES (2, '2', '2', 'ES0000000000000002BB', 'South main meter', 1, 1, 1,
  1, 1, 1, 1, 1, 1, 3, 1, 0, 0, '01/01/2026', '31/12/2099');
