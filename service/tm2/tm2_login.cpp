/*
 * Runs the login steps of a TM2 device. TM2DoValidate is called after each receive with the bytes
 * gathered in the context, and acts only once enough bytes have arrived for the current state. In
 * ClientValidating the first bytes are read as the IMEI and looked up; a found device gets a
 * random challenge and moves to ClientHashing. In ClientHashing, a 64-byte answer is decoded and
 * compared with the challenge, and a match makes the device ClientValidated.
 */
#include "tm2/tm2_login.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace calv {

namespace {

const std::string kStars40(40, '*');

// Bytes of 128 and above become '?', then bytes at or below space, control bytes included, are
// stripped at both ends: "  123\r\n" gives "123".
std::string TrimmedAscii(const std::vector<uint8_t>& bytes) {
  std::string s;
  s.reserve(bytes.size());
  for (uint8_t b : bytes) s += b < 128 ? static_cast<char>(b) : '?';
  size_t begin = 0, end = s.size();
  while (begin < end && static_cast<unsigned char>(s[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(s[end - 1]) <= ' ') --end;
  return s.substr(begin, end - begin);
}

}  // namespace

bool IsTM2AlphabetChar(uint8_t c) {
  // The search leaves out the terminating zero of the alphabet, and the zero check also keeps byte
  // 0 from ever counting as a member.
  return c != 0 && std::memchr(kTM2Alphabet, c, sizeof kTM2Alphabet - 1) != nullptr;
}

std::string DecodeTM2Password(const std::vector<uint8_t>& answer) {
  std::string key = kTM2AnswerKey;
  std::vector<uint8_t> kept;
  for (uint8_t b : answer) {
    if (b != 0 && key.find(static_cast<char>(b)) != std::string::npos) kept.push_back(b);
  }
  if (kept.empty() || kept.size() % 2 != 0) return "";
  // Rotates the working copy right by one, with the last character moving to the front: "abcd"
  // becomes "dabc". Each answer character therefore shifts where the next one is looked up.
  auto rotate = [&key] { std::rotate(key.rbegin(), key.rbegin() + 1, key.rend()); };
  std::string out;
  for (size_t i = 0; i < kept.size(); i += 2) {
    const size_t low = key.find(static_cast<char>(kept[i]));
    rotate();
    const size_t high = key.find(static_cast<char>(kept[i + 1]));
    rotate();
    // Each position is 0..15 because the key has sixteen characters: positions 3 and 5 give 3 + 16
    // * 5 = 83.
    out += static_cast<char>(low + 16 * high);
  }
  return out;
}

std::string NewTM2Challenge(std::mt19937& rng) {
  // 0..62 leaves out index 63, the final "/", of the 64-character alphabet.
  std::uniform_int_distribution<int> pick(0, 62);
  std::string out;
  for (size_t i = 0; i < kTM2ChallengeChars; ++i) out += kTM2Alphabet[pick(rng)];
  return out;
}

bool TM2DoValidate(TTM2Clientinfo& ctx, const std::string& peerIP, const TTM2LoginHooks& hooks) {
  auto log = [&](const std::string& line) {
    if (hooks.Log) hooks.Log(line);
  };
  TTM2Imei& me = ctx.ClientImei;
  // Waits for 15 bytes; when more have gathered, they are all trimmed and taken as the IMEI.
  if (me.TM2State == TClientState::ClientValidating && ctx.IN_DATA.size() >= kTM2ImeiBytes) {
    const std::string imei = TrimmedAscii(ctx.IN_DATA);
    ctx.IN_DATA.clear();
    ctx.OUT_DATA.clear();
    const std::vector<TTM2Imei> found = hooks.FindImei ? hooks.FindImei(imei) : std::vector<TTM2Imei>{};
    if (found.empty()) {
      log(kStars40);
      log("IMEI NOT IN THE CONNECTIONS LIST, IMEI RECEIVED : " + imei);
      log(kStars40);
      return true;
    }
    // When the IMEI is registered on several connections, the first one found is used. It replaces
    // the context's entry, with that entry's queued bytes dropped.
    me = found.front();
    me.IN_DATA.clear();
    me.OUT_DATA.clear();
    me.TM2ClientIP = peerIP;
    me.TM2State = TClientState::ClientHashing;
    log("IMEI RECEIVED : " + imei);
    // Seeded on every call, even when hooks.Rng supplies the generator.
    std::mt19937 fallback(std::random_device{}());
    ctx.Login = NewTM2Challenge(hooks.Rng != nullptr ? *hooks.Rng : fallback);
    ctx.OUT_DATA.assign(ctx.Login.begin(), ctx.Login.end());
    return false;
  }
  if (me.TM2State == TClientState::ClientHashing && ctx.IN_DATA.size() >= kTM2AnswerBytes) {
    // A character outside the alphabet ends the answer there: what came before it is dropped
    // and the answer is taken as not clean; at most 255 bytes after it are kept.
    bool clean = true;
    for (size_t i = 0; i < kTM2AnswerBytes && i < ctx.IN_DATA.size(); ++i) {
      if (IsTM2AlphabetChar(ctx.IN_DATA[i])) continue;
      const size_t from = i + 1;
      const size_t keep = std::min<size_t>(255, ctx.IN_DATA.size() - from);
      ctx.IN_DATA = std::vector<uint8_t>(ctx.IN_DATA.begin() + static_cast<std::ptrdiff_t>(from),
                                         ctx.IN_DATA.begin() + static_cast<std::ptrdiff_t>(from + keep));
      clean = false;
    }
    if (clean) {
      std::string decoded;
      try {
        // Only the first 64 bytes are decoded. An exception leaves decoded empty, which never
        // equals the 16-character challenge.
        decoded = DecodeTM2Password(std::vector<uint8_t>(ctx.IN_DATA.begin(), ctx.IN_DATA.begin() + kTM2AnswerBytes));
      } catch (const std::exception& e) {
        log(std::string("TM2 Passw decoder error - ") + e.what());
      }
      ctx.IN_DATA.clear();
      if (decoded != ctx.Login) {
        log("IMEI " + me.CONX_IMEI + " PASS ERROR : ");
        return true;
      }
      if (hooks.SetValidated) hooks.SetValidated(me);
      me.TM2State = TClientState::ClientValidated;
      log("IMEI " + me.CONX_IMEI + " IP " + me.TM2ClientIP + " Plant ID " + me.COD_ID_GROUP + " Conx ID " +
          me.COD_ID_CONX + " Validated");
      return false;
    }
    // An unclean answer keeps its tail gathered for the next call, which checks again once 64
    // bytes are present. Past 200 bytes the login is abandoned.
    if (ctx.IN_DATA.size() > 200) {
      log("IMEI " + me.CONX_IMEI + " CAN NOT VALIDATE!");
      ctx.IN_DATA.clear();
      return true;
    }
  }
  return false;
}

}  // namespace calv
