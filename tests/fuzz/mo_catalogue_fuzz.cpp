// Fuzz target: the catalogue reader over arbitrary file contents. It must never read outside
// the bytes it is given; a message it finds has a non-empty translation, found again whatever
// the letter case of the message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/gettext_lite.h"
#include "service/i18n/mo_image.h"

std::vector<std::string> CalvFuzzSeeds() {
  std::vector<std::string> out;
  for (const bool big : {false, true}) {
    calv::test::MoImage img;
    img.bigEndian = big;
    img.entries = {{"", "Content-Type: text/plain; charset=UTF-8\n"},
                   {"BT Conectado...", "BT connected..."},
                   {"Reintentando la conexión...", "Retrying..."},
                   {"a=b", "c=d"},
                   {"one\0many", "uno\0muchos"}};
    out.push_back(img.Build());
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so a read past its end is caught.
  const std::string image(reinterpret_cast<const char*>(data), size);
  calv::TMoFile mo;
  mo.LoadFromBytes(image);
  std::string translation;
  if (mo.gettext("BT Conectado...", translation)) {
    if (translation.empty()) std::abort();
    std::string again;
    if (!mo.gettext("bt CONECTADO...", again) || again != translation) std::abort();
  }
  if (mo.gettext(std::string(image.substr(0, 32)), translation) && translation.empty()) std::abort();
  return 0;
}
