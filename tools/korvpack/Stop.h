// Ctrl-C, SIGTERM and SIGHUP end korvpack within a second in every mode: the handler
// (sys::CatchStopSignals) only raises the platform's stop flag, every long loop (reading,
// hashing, packing, a signing tool) sees it and fails, and the usual clean-up removes what
// was begun. A package's bytes stop with it through pack::StoppableSource.
#pragma once

#include <memory>

#include "Interrupt.h"
#include "Payload.h"
#include "Platform.h"

namespace korv {
namespace pack {

inline bool Stopped() { return sys::StopRequested(); }

// A file's bytes until a stop is asked; then it reads as ended.
class StoppableStream : public IByteStream {
public:
    explicit StoppableStream(std::unique_ptr<IByteStream> inner) : m_inner(std::move(inner)) {}
    uint64_t Length() override { return m_inner->Length(); }
    size_t Read(void* buffer, size_t size) override { return Stopped() ? 0 : m_inner->Read(buffer, size); }

private:
    std::unique_ptr<IByteStream> m_inner;
};

// This machine, whose file reads end when a stop is asked (the engine's checks hash whole
// files through it).
std::unique_ptr<IPlatform> CreateStoppablePlatform();

}  // namespace pack
}  // namespace korv
