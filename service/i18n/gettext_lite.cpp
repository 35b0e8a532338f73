/*
 * Reads a compiled .mo catalogue image into (id, translation) pairs, checking every offset against
 * the image size, and keeps only entries whose two strings are non-empty, well-formed UTF-8. The
 * entries are sorted by their case-folded "id=translation" text and indexed by the folded id, and
 * lookups fold the message the same way. TGnuGettextInstance wraps one TMoFile behind an enable
 * flag. A mutex-guarded shared_ptr holds the process-wide instance that the free gettext uses.
 */
#include "i18n/gettext_lite.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

namespace calv {

namespace {

// The catalogue's magic word as read in native byte order, and the same word byte-reversed; the
// second one switches on swapping.
constexpr uint32_t kMagic = 0x950412DEu;
constexpr uint32_t kMagicSwapped = 0xDE120495u;

// Reverses the four bytes: 0x11223344 becomes 0x44332211.
uint32_t Swap32(uint32_t v) {
  return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}

// Decodes one UTF-8 sequence at text[pos]; returns its length, 0 when it is not well formed.
size_t DecodeUtf8(std::string_view text, size_t pos, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = 0;
  uint32_t min = 0;
  // `min` is the smallest code point allowed for the sequence length, which rejects overlong
  // forms. For example, C0 80 decodes to 0, which is below 0x80, so it is refused.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1Fu;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0Fu;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is refused, not read past it.
  if (text.size() - pos < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Expects cp at most 0x10FFFF; DecodeUtf8 guarantees this, and FoldCodePoint keeps its results in
// range.
void EncodeUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

uint32_t FoldCodePoint(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  // Latin-1 capitals 0xC0–0xDE map up by 32, except 0xD7, which stays.
  if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (c == 0x178) return 0xFF;
    // Latin Extended-A pairs have the capital on the even code point up to 0x137 and from 0x14A to
    // 0x177, and on the odd one in between. For example, 0x100 gives 0x101, and 0x139 gives 0x13A.
    const bool upperIsEven = (c <= 0x137) || (c >= 0x14A && c <= 0x177);
    return ((c % 2 == 0) == upperIsEven) ? c + 1 : c;
  }
  if (c == 0x386) return 0x3AC;
  // For example, 0x388 + 37 = 0x3AD.
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  return c;
}

// Guards g_instance only; callers get their own shared_ptr copy, so a replacement does not free an
// instance in use.
std::mutex g_instance_mutex;
std::shared_ptr<TGnuGettextInstance> g_instance;

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values beyond
// U+10FFFF).
bool IsValidUtf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    uint32_t cp = 0;
    const size_t len = DecodeUtf8(text, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

}  // namespace

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    uint32_t cp = 0;
    const size_t len = DecodeUtf8(text, pos, cp);
    if (len == 0) {
      // An invalid byte is copied alone, so decoding picks up again at the very next byte.
      out += text[pos++];
      continue;
    }
    EncodeUtf8(FoldCodePoint(cp), out);
    pos += len;
  }
  return out;
}

TMoFile::TMoFile(const std::string& fileName) {
  if (!fileName.empty()) LoadLang(fileName);
}

void TMoFile::LoadLang(const std::string& fileName) {
  // State is cleared first, so any early return leaves an empty catalogue.
  st.clear();
  index_.clear();
  doswap = false;
  std::string image;
  try {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return;
    image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // After a read error the partial image is dropped, not parsed.
    if (in.bad()) return;
  } catch (...) {
    return;
  }
  LoadFromBytes(image);
}

void TMoFile::LoadFromBytes(std::string_view image) {
  st.clear();
  index_.clear();
  doswap = false;
  const uint64_t size = image.size();
  if (size <= 4) return;
  // Reads the 32-bit value at an offset in the file's byte order; false outside the file.
  auto u32 = [&](uint64_t offset, uint32_t& v) {
    // Written as size - offset so that offset + 4 cannot overflow.
    if (offset > size || size - offset < 4) return false;
    uint32_t raw = 0;
    std::copy_n(image.data() + offset, 4, reinterpret_cast<char*>(&raw));
    v = doswap ? Swap32(raw) : raw;
    return true;
  };
  uint32_t magic = 0;
  // Read before doswap can be set, so it is the raw native value.
  u32(0, magic);
  if (magic == kMagicSwapped) {
    doswap = true;
  } else if (magic != kMagic) {
    return;
  }
  uint32_t revision = 0, count = 0, idsAt = 0, textsAt = 0;
  if (!u32(4, revision) || revision > 1) return;
  if (!u32(8, count) || !u32(12, idsAt) || !u32(16, textsAt)) return;
  // A table entry that lies outside the file is skipped, and so is every one after it: the
  // count need not be believed beyond what the file can hold.
  auto fits = [&](uint32_t table) -> uint64_t { return table >= size ? 0 : (size - table) / 8; };
  const uint64_t n = std::min<uint64_t>({count, fits(idsAt), fits(textsAt)});
  auto str = [&](uint64_t tableAt, uint64_t i, std::string& out) {
    uint32_t len = 0, at = 0;
    if (!u32(tableAt + 8 * i, len) || !u32(tableAt + 8 * i + 4, at)) return false;
    // A zero length needs no valid offset.
    if (len == 0) {
      out.clear();
      return true;
    }
    if (at > size || size - at < len) return false;
    out.assign(image.data() + at, len);
    return IsValidUtf8(out);
  };
  for (uint64_t i = 0; i < n; ++i) {
    std::string id, text;
    // An entry with an empty id or an empty translation is skipped and not stored.
    if (!str(idsAt, i, id) || id.empty()) continue;
    if (!str(textsAt, i, text) || text.empty()) continue;
    st.emplace_back(std::move(id), std::move(text));
  }
  std::vector<std::string> keys;
  keys.reserve(st.size());
  std::vector<size_t> order(st.size());
  for (size_t i = 0; i < st.size(); ++i) {
    keys.push_back(FoldCase(st[i].first + "=" + st[i].second));
    order[i] = i;
  }
  // Folding "id=translation" orders entries with the same folded id by their translation;
  // stable_sort keeps file order only for fully equal keys.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(st.size());
  for (size_t i : order) sorted.push_back(std::move(st[i]));
  st = std::move(sorted);
  // emplace keeps the first index for a folded id, so of ids differing only in case, the one
  // sorted first answers.
  for (size_t i = 0; i < st.size(); ++i) index_.emplace(FoldCase(st[i].first), i);
}

bool TMoFile::gettext(const std::string& message, std::string& translation) const {
  translation.clear();
  const auto it = index_.find(FoldCase(message));
  if (it == index_.end()) return false;
  translation = st[it->second].second;
  return !translation.empty();
}

TGnuGettextInstance::TGnuGettextInstance(const std::string& fileName)
    : MoFile(std::make_unique<TMoFile>(fileName)) {}

std::string TGnuGettextInstance::gettext(const std::string& message) const {
  // Enabled starts false, so messages pass through unchanged until setEnabled(true).
  if (!Enabled.load() || !MoFile->isValid()) return message;
  std::string translation;
  if (MoFile->gettext(message, translation)) return translation;
  return message;
}

void SetGettextInstance(std::shared_ptr<TGnuGettextInstance> instance) {
  std::lock_guard lock(g_instance_mutex);
  g_instance = std::move(instance);
}

std::shared_ptr<TGnuGettextInstance> GettextInstance() {
  std::lock_guard lock(g_instance_mutex);
  return g_instance;
}

std::string gettext(const std::string& message) {
  const auto instance = GettextInstance();
  // With no instance set, the message comes back unchanged.
  return instance ? instance->gettext(message) : message;
}

}  // namespace calv
