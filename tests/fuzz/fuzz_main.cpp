// libFuzzer entry point; TARN_FUZZ_TARGET names the body in fuzz_targets.h.
#include "fuzz/fuzz_targets.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto& body = tarn::fuzz::targets().at(TARN_FUZZ_TARGET);
    body(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    return 0;
}
