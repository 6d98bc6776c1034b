// Ctrl-C, SIGTERM and SIGHUP end korvpack within a second in every mode: the handler only
// raises the platform's stop flag, every long loop (reading, hashing, packing, a signing
// tool) sees it and fails, and the usual clean-up removes what was begun.
#pragma once

#include <memory>

#include "Interrupt.h"
#include "Payload.h"
#include "Platform.h"

namespace korv {
namespace pack {

// Installs the handlers, without SA_RESTART so that a blocking wait returns.
void CatchStops();
// The signal that asked to stop, or 0.
int StopSignal();
inline bool Stopped() { return sys::StopRequested(); }

// A package's bytes until a stop is asked; then every read fails.
class StoppableSource : public Source {
public:
    explicit StoppableSource(Source& inner) : m_inner(inner) {}
    uint64_t Size() const override { return m_inner.Size(); }
    bool Read(uint64_t offset, void* buffer, size_t length) override {
        return !Stopped() && m_inner.Read(offset, buffer, length);
    }

private:
    Source& m_inner;
};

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
