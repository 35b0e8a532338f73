/*
 * Turns the program's arguments into a TSimProgramOptions. Each argument is split at its first '='
 * into a name and an optional value and dispatched on the name; an option given with or without a
 * value against its form falls through to the unknown-option error, and the first bad argument
 * ends parsing with a message. Settings that depend on others are settled after the loop: TCP is
 * served unless only --pty was asked, the zone is looked up by name, and --now becomes a clock
 * running from that wall-clock time. kSimUsage is the help text and AddressLine builds the first
 * output line.
 */
#include "metersim/options.h"

#include <charconv>
#include <sstream>

namespace calv::metersim {

namespace {

// Accepts only a whole decimal integer: empty text, a leading '+', spaces, trailing characters or
// a value beyond long long all fail.
bool ToInt(const std::string& text, long long& out) {
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, out);
  return r.ec == std::errc() && r.ptr == end;
}

// Empty text gives no items, "a,,b" gives an empty middle item, and a trailing separator adds no
// empty last item.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

// Takes LINK,PM,KEY and an optional fourth field whose first character is the maker letter and
// whose rest is the serial, as in "5,3,7,Q12345678"; fewer than three or more than four fields
// fail.
bool ParseMeter(const std::string& text, TSimMeter& m) {
  const auto parts = Split(text, ',');
  if (parts.size() < 3 || parts.size() > 4) return false;
  long long v[3];
  for (int i = 0; i < 3; ++i) {
    if (!ToInt(parts[static_cast<size_t>(i)], v[i])) return false;
  }
  m.linkAddress = static_cast<int32_t>(v[0]);
  m.pm = static_cast<int32_t>(v[1]);
  m.accessKey = static_cast<int32_t>(v[2]);
  if (parts.size() == 4) {
    long long serial = 0;
    // The serial must be 1..4294967295, since a zero serial means one is drawn from the seed.
    if (parts[3].size() < 2 || !ToInt(parts[3].substr(1), serial) || serial <= 0 || serial > 0xFFFFFFFFll) {
      return false;
    }
    m.maker = parts[3][0];
    m.serial = static_cast<uint32_t>(serial);
  }
  return true;
}

// "YYYY-MM-DD HH:MM[:SS]" or with a "T" in the middle, as the meter's wall-clock time.
bool ParseLocal(const std::string& text, LocalSeconds& out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char sep = 0;
  // sscanf returns 6 when the seconds are absent, leaving s at 0, and 7 with them; the separator
  // is read by %c, so exactly one character sits between date and time.
  const int n = std::sscanf(text.c_str(), "%d-%d-%d%c%d:%d:%d", &y, &mo, &d, &sep, &h, &mi, &s);
  if (n < 6 || (sep != ' ' && sep != 'T')) return false;
  const date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                                 date::day(static_cast<unsigned>(d))};
  // ymd.ok() rejects impossible dates such as 2023-02-29 or month 13.
  if (!ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return false;
  out = LocalSeconds(date::local_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
        std::chrono::seconds(s);
  return true;
}

}  // namespace

const char* const kSimUsage =
    "usage: calv-metersim [options]\n"
    "A simulated IEC 60870-5-102 meter (secondary station) for tests, demos and benchmarks.\n"
    "Its first output line is the TCP port and the terminal path (\"-\" when not served).\n"
    "  --tcp[=PORT]           serve on TCP (the default without --pty); PORT 0: the system picks\n"
    "  --bind=ADDR            listening address (default 127.0.0.1)\n"
    "  --pty                  serve on a pseudo-terminal\n"
    "  --meter=LINK,PM,KEY[,SERIAL]  a meter: link address, measuring point, access key and\n"
    "                         optionally maker letter and serial (Q12345678); repeatable;\n"
    "                         default 1,1,1\n"
    "  --seed=N               seed of the readings (default 1)\n"
    "  --zone=NAME            the meters' time zone (default Europe/Madrid)\n"
    "  --now=YYYY-MM-DDTHH:MM[:SS]  the meters' wall-clock time at start; the clock then runs\n"
    "Faults (N: only the next N replies; without N: every reply):\n"
    "  --silence[=N]          no reply\n"
    "  --e5[=N]               acknowledgements and \"no data\" as the single character E5h\n"
    "  --noise[=N]            noise bytes before the reply\n"
    "  --bad-checksum[=N]     replies with a wrong checksum\n"
    "  --wrong-key            every access key is refused\n"
    "  --nack=TYPES|all       negative acknowledgement of requests of these types (183,122,...)\n"
    "  --bad-tags             impossible time tags (hour 31, closures ending in month 0)\n"
    "  --other-address[=N]    replies from the next link address (a neighbour's answers)\n"
    "  --future-tags[=N]      profile records and closures tagged in 2099\n"
    "  --endless              readings never end: their records come round again\n"
    "  --gap=YYYY-MM-DDTHH:MM  the meter has no profile record of that time (repeatable)\n"
    "  --garble=YYYY-MM-DDTHH:MM[,N]  the reply with that record has a wrong checksum N times\n"
    "                         (default 2: the reply and its repetition)\n"
    "  --retag=YYYY-MM-DDTHH:MM,YYYY-MM-DDTHH:MM  the profile record of the first time is\n"
    "                         tagged with the second (repeatable)\n"
    "  --acd-alternate        every other reading's replies carry the access-demand bit\n"
    "  --no-summer-flag       profile records and closures without the summer-time flag\n"
    "Line:\n"
    "  --split=BYTES[,MS]     replies written in pieces of BYTES with MS between (default 5)\n"
    "  --baud=N               a serial line of N baud (10 bits per byte) in both directions\n"
    "  --byte-delay-us=N      the same as a time per byte\n"
    "  --reply-delay=MS       every reply MS after its request\n"
    "  --line-delay=MS        the line's latency each way: requests reach the meter and\n"
    "                         replies come back MS late\n"
    "  --verbose              every exchange on standard error\n"
    "  --help                 this text\n";

bool ParseSimOptions(const std::vector<std::string>& args, TSimProgramOptions& out, std::string& error) {
  // Transport requests are only recorded here and settled after the loop; --now is kept as text
  // because it can only be read once the zone, which may come later on the line, is known.
  bool tcpAsked = false, ptyAsked = false;
  std::string now;
  for (const std::string& arg : args) {
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const bool hasValue = eq != std::string::npos;
    const std::string value = hasValue ? arg.substr(eq + 1) : "";
    long long n = 0;
    // Fault counters: with no value remaining is -1, which the usage text gives as every reply;
    // with a value it is that many replies, 0 included, and a negative or non-numeric value fails.
    auto count = [&](TFaultCount& f) {
      if (!hasValue) {
        f.remaining = -1;
        return true;
      }
      if (!ToInt(value, n) || n < 0) return false;
      f.remaining = static_cast<int>(n);
      return true;
    };
    bool ok = true;
    if (name == "--help") {
      out.help = true;
    } else if (name == "--tcp") {
      tcpAsked = true;
      // --tcp alone asks for port 0, so the system picks one; a given port must be 0..65535.
      out.server.port = 0;
      if (hasValue) ok = ToInt(value, n) && n >= 0 && n <= 65535, out.server.port = static_cast<int>(n);
    } else if (name == "--bind" && hasValue) {
      out.server.bindAddress = value;
    } else if (name == "--pty" && !hasValue) {
      ptyAsked = true;
    } else if (name == "--meter" && hasValue) {
      TSimMeter m;
      // Each --meter adds one more meter, in the order given on the line.
      ok = ParseMeter(value, m);
      out.config.meters.push_back(m);
    } else if (name == "--seed" && hasValue) {
      ok = ToInt(value, n) && n >= 0;
      out.config.seed = static_cast<uint64_t>(n);
    } else if (name == "--zone" && hasValue) {
      out.config.zone = value;
    } else if (name == "--now" && hasValue) {
      now = value;
    } else if (name == "--silence") {
      ok = count(out.config.faults.silence);
    } else if (name == "--e5") {
      ok = count(out.config.faults.singleChar);
    } else if (name == "--noise") {
      ok = count(out.config.faults.noise);
    } else if (name == "--bad-checksum") {
      ok = count(out.config.faults.badChecksum);
    } else if (name == "--wrong-key" && !hasValue) {
      out.config.faults.wrongKey = true;
    } else if (name == "--nack" && hasValue) {
      if (value == "all") {
        // all refuses every request type in this list at once.
        out.config.faults.nack = {183, 187, 100, 102, 122, 123, 134};
      } else {
        for (const std::string& t : Split(value, ',')) {
          // ok carries through the loop, so one item that is not a number from 0 to 255 fails the
          // whole option; repeated --nack options add to one set.
          ok = ok && ToInt(t, n) && n >= 0 && n <= 255;
          out.config.faults.nack.insert(static_cast<uint8_t>(n));
        }
      }
    } else if (name == "--bad-tags" && !hasValue) {
      out.config.faults.impossibleTags = true;
    } else if (name == "--other-address") {
      ok = count(out.config.faults.otherAddress);
    } else if (name == "--future-tags") {
      ok = count(out.config.faults.futureTags);
    } else if (name == "--endless" && !hasValue) {
      out.config.faults.endless = true;
    } else if (name == "--gap" && hasValue) {
      LocalSeconds at;
      ok = ParseLocal(value, at);
      // Gaps are a set, so the same time given twice counts once.
      out.config.faults.gaps.insert(at);
    } else if (name == "--garble" && hasValue) {
      const auto parts = Split(value, ',');
      // The default of 2 covers the reply and its repetition; the time is parsed straight into the
      // fault settings.
      long long times = 2;
      ok = !parts.empty() && parts.size() <= 2 && ParseLocal(parts[0], out.config.faults.garbleAt) &&
           (parts.size() == 1 || (ToInt(parts[1], times) && times > 0));
      out.config.faults.garble.remaining = static_cast<int>(times);
    } else if (name == "--retag" && hasValue) {
      const auto parts = Split(value, ',');
      LocalSeconds from, to;
      ok = parts.size() == 2 && ParseLocal(parts[0], from) && ParseLocal(parts[1], to);
      // A later --retag of the same first time replaces the earlier target.
      out.config.faults.retag[from] = to;
    } else if (name == "--acd-alternate" && !hasValue) {
      out.config.faults.accessDemandAlternate = true;
    } else if (name == "--no-summer-flag" && !hasValue) {
      out.config.faults.noSummerFlag = true;
    } else if (name == "--reply-delay" && hasValue) {
      ok = ToInt(value, n) && n >= 0;
      out.server.replyDelay = std::chrono::milliseconds(n);
    } else if (name == "--line-delay" && hasValue) {
      ok = ToInt(value, n) && n >= 0;
      out.server.lineDelay = std::chrono::milliseconds(n);
    } else if (name == "--split" && hasValue) {
      const auto parts = Split(value, ',');
      // Pieces must be at least one byte; the gap stays 5 ms unless a second number is given.
      long long gap = 5;
      ok = !parts.empty() && parts.size() <= 2 && ToInt(parts[0], n) && n > 0 &&
           (parts.size() == 1 || (ToInt(parts[1], gap) && gap >= 0));
      out.server.splitBytes = static_cast<int>(n);
      out.server.splitGap = std::chrono::milliseconds(gap);
    } else if (name == "--baud" && hasValue) {
      ok = ToInt(value, n) && n > 0;
      // --baud and --byte-delay-us set the same per-byte time, so whichever comes last on the line
      // wins.
      out.server.byteTime = ByteTimeAtBaud(static_cast<int>(n));
    } else if (name == "--byte-delay-us" && hasValue) {
      ok = ToInt(value, n) && n >= 0;
      out.server.byteTime = std::chrono::microseconds(n);
    } else if (name == "--verbose" && !hasValue) {
      out.verbose = true;
    } else {
      error = "unknown option " + arg;
      return false;
    }
    if (!ok) {
      error = "bad value in " + arg;
      return false;
    }
  }
  // With neither transport option TCP is served; --pty alone serves only the terminal, and both
  // options serve both.
  out.server.tcp = tcpAsked || !ptyAsked;
  out.server.pty = ptyAsked;

  const date::time_zone* zone = nullptr;
  try {
    // locate_zone throws on an unknown name, and the exception becomes the error message.
    zone = date::locate_zone(out.config.zone);
  } catch (const std::exception&) {
    error = "unknown time zone " + out.config.zone;
    return false;
  }
  if (!now.empty()) {
    LocalSeconds local;
    if (!ParseLocal(now, local)) {
      error = "bad time in --now=" + now;
      return false;
    }
    // The offset is the gap between the instant of the requested wall-clock time and the real
    // clock at parse time; the clock adds it to the real time, so the meters' time starts at --now
    // and runs at real speed. For a wall-clock time that occurs twice, earliest picks the first
    // instant.
    const auto offset = zone->to_sys(local, date::choose::earliest) - std::chrono::system_clock::now();
    out.config.clock = [offset] { return std::chrono::system_clock::now() + offset; };
  }
  return true;
}

// Reads Port(), which Start fills with the port actually bound, so with --tcp=0 this needs a
// started server to show the system's choice.
std::string AddressLine(const TMeterSimServer& server, const TSimServerOptions& options) {
  return (options.tcp ? std::to_string(server.Port()) : std::string("-")) + " " +
         (options.pty ? server.PtyPath() : std::string("-"));
}

}  // namespace calv::metersim
