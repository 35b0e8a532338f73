#pragma once
// The TM2 device login: the device sends its IMEI, receives a 16-character challenge and
// answers with the challenge encoded through the answer key, mixed with filler characters.
// Pure steps over a connection's context; the server supplies the registry look-ups.

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/date_time.h"
#include "tm2/imei_helper.h"

namespace calv {

// The characters a challenge and an answer are made of, in this order.
inline constexpr char kTM2Alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
// Sixteen distinct characters of the alphabet; a character's position carries four bits.
inline constexpr char kTM2AnswerKey[] = "Kq7LmZ2wTf9YhPc4";

inline constexpr size_t kTM2ImeiBytes = 15;
inline constexpr size_t kTM2AnswerBytes = 64;
inline constexpr size_t kTM2ChallengeChars = 16;

bool IsTM2AlphabetChar(uint8_t c);

// Per-connection context of the TM2 server.
struct TTM2Clientinfo {
  TDateTime Connect_time = 0;  // connected, then last bytes received
  TTM2Imei ClientImei;         // copy of the device's registry entry; its state is the context's
  std::vector<uint8_t> IN_DATA;
  std::vector<uint8_t> OUT_DATA;
  std::string Login;  // the challenge sent
};

// Decodes an answer: keeps the characters of the key, and turns each pair into one byte
// (first: low nibble, second: high nibble, the key rotating right after each character).
// Empty when no key character or an odd number of them is present.
std::string DecodeTM2Password(const std::vector<uint8_t>& answer);

// Sixteen characters drawn from the first 63 characters of the alphabet (never "/").
std::string NewTM2Challenge(std::mt19937& rng);

// What a login step needs of the registry and the log.
struct TTM2LoginHooks {
  // Entries of the server's port with that IMEI (any plant and connection).
  std::function<std::vector<TTM2Imei>(const std::string& imei)> FindImei;
  // Marks the device's registry entry validated from the client's address.
  std::function<void(const TTM2Imei& entry)> SetValidated;
  std::function<void(const std::string& line)> Log;
  std::mt19937* Rng = nullptr;
};

// One login step over the bytes gathered so far; true means: disconnect the device.
// `peerIP` is the client's address.
bool TM2DoValidate(TTM2Clientinfo& ctx, const std::string& peerIP, const TTM2LoginHooks& hooks);

}  // namespace calv
