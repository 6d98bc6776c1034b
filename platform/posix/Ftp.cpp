// Placeholder until the libcurl FTP component lands: every login fails as unreachable.
#include "System.h"

namespace korv {
namespace sys {

namespace {
class NoSession : public IInternetSession {
public:
    std::unique_ptr<IFtpConnection> GetFtpConnection(const std::string&, const std::string&,
                                                     const std::string&, unsigned) override {
        throw InternetException(kErrorInternetCannotConnect, "\xBC\xAD\xB9\xF6");
    }
    bool IsOpen() const override { return m_open; }
    void Close() override { m_open = false; }

private:
    bool m_open = true;
};
}  // namespace

std::unique_ptr<IInternetSession> OpenInternetSession(const std::string&) {
    return std::make_unique<NoSession>();
}

}  // namespace sys
}  // namespace korv
