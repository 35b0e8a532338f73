// Fuzz target: the TM2 login over arbitrary device input, delivered in chunks of varying size.
// Whatever a device sends, the pending bytes stay bounded, and a login is validated only
// through the registry and by an answer that decodes to the challenge sent.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "service/tm2/tm2_device.h"
#include "tm2/tm2_login.h"

namespace {

// The only IMEI that FindImei finds in the registry. Any other IMEI gets an empty list.
const std::string kImei = "356938035643809";
// The seeds encode their answers against the challenge drawn from this seed, and the target's
// generator starts from the same seed. This also holds after each drop, which reseeds it.
constexpr uint32_t kRngSeed = 42;

std::string ChallengeOfSeed() {
  std::mt19937 rng(kRngSeed);
  return calv::NewTM2Challenge(rng);
}

// One chunk: a length byte (1..80) and that many bytes.
std::string Chunk(const std::string& bytes) { return std::string(1, static_cast<char>(bytes.size() - 1)) + bytes; }

}  // namespace

// The seeds cover a full login split across chunks, an IMEI and answer with line endings mixed in,
// an IMEI the registry does not know, and a known IMEI followed by a wrong answer.
std::vector<std::string> CalvFuzzSeeds() {
  const std::string answer = calv::test::EncodeTM2Answer(ChallengeOfSeed(), "0135");
  return {Chunk(kImei) + Chunk(answer.substr(0, 40)) + Chunk(answer.substr(40)) + Chunk("payload"),
          Chunk(kImei + "\r\n") + Chunk(answer.substr(0, 10) + "\n" + answer.substr(10)),
          Chunk("000000000000000"), Chunk(kImei) + Chunk(std::string(70, 'A'))};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using calv::TClientState;
  std::mt19937 rng(kRngSeed);
  calv::TTM2Clientinfo ctx;
  ctx.ClientImei.TM2State = TClientState::ClientValidating;
  calv::TTM2LoginHooks hooks;
  hooks.FindImei = [](const std::string& imei) {
    std::vector<calv::TTM2Imei> out;
    if (imei == kImei) {
      calv::TTM2Imei e;
      e.CONX_IMEI = imei;
      out.push_back(e);
    }
    return out;
  };
  bool validatedByHook = false;
  std::string challengeSent;
  hooks.SetValidated = [&](const calv::TTM2Imei&) { validatedByHook = true; };
  hooks.Log = [](const std::string&) {};
  hooks.Rng = &rng;
  size_t pos = 0;
  while (pos < size) {
    // A chunk's first byte gives its length as 1 + byte % 80, clipped to the bytes that follow.
    // For example, a byte of 14 gives 15 bytes, which is how Chunk encodes a 15-byte IMEI. When
    // the length byte is the last input byte, the chunk is empty.
    const size_t n = std::min<size_t>(1 + data[pos] % 80, size - pos - 1);
    ++pos;
    ctx.IN_DATA.insert(ctx.IN_DATA.end(), data + pos, data + pos + n);
    pos += n;
    const TClientState before = ctx.ClientImei.TM2State;
    if (before == TClientState::ClientValidated) continue;  // the login is over
    // The pending input is copied before the call, because the login consumes IN_DATA. The answer
    // check needs the bytes as they were.
    const std::vector<uint8_t> pending = ctx.IN_DATA;
    const bool drop = calv::TM2DoValidate(ctx, "10.0.0.1", hooks);
    const TClientState after = ctx.ClientImei.TM2State;
    // The challenge is captured from OUT_DATA at the moment the state moves from validating to
    // hashing.
    if (before == TClientState::ClientValidating && after == TClientState::ClientHashing) {
      challengeSent.assign(ctx.OUT_DATA.begin(), ctx.OUT_DATA.end());
    }
    // The bounds on pending bytes: while validating, fewer than one IMEI's worth of bytes may stay
    // pending; while hashing, no more than 200.
    if (after == TClientState::ClientValidating && ctx.IN_DATA.size() >= calv::kTM2ImeiBytes) std::abort();
    if (after == TClientState::ClientHashing && ctx.IN_DATA.size() > 200) std::abort();
    if (after == TClientState::ClientValidated) {
      // A validated login must have gone through the SetValidated hook, must have been sent a
      // challenge, and must have received at least one full answer. The first kTM2AnswerBytes of
      // the pending input must decode to that challenge.
      if (!validatedByHook || pending.size() < calv::kTM2AnswerBytes || challengeSent.empty()) std::abort();
      const std::vector<uint8_t> answer(pending.begin(), pending.begin() + calv::kTM2AnswerBytes);
      if (calv::DecodeTM2Password(answer) != challengeSent) std::abort();
    }
    if (drop) {
      // A drop starts over as a fresh connection: empty buffers, a reseeded generator and cleared
      // records, so later chunks are checked against a new login.
      ctx = calv::TTM2Clientinfo{};
      ctx.ClientImei.TM2State = TClientState::ClientValidating;
      rng.seed(kRngSeed);
      validatedByHook = false;
      challengeSent.clear();
    }
  }
  // The decoder also gets the whole raw input, of whatever length.
  calv::DecodeTM2Password(std::vector<uint8_t>(data, data + size));
  return 0;
}
