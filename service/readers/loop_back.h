#pragma once
// The loop-back line test: sends a short frame and expects it back whole.

#include "readers/connection_reader.h"

namespace calv {

class TLoopBack : public TconnectionReader {
 public:
  using TconnectionReader::TconnectionReader;
  ~TLoopBack() override;

  // 02h "TEST" 03h
  static const std::vector<uint8_t>& TestFrame();

 protected:
  void Do_Stuff() override;
};

}  // namespace calv
