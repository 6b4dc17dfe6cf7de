// One MIME message per send over our SMTP layer: an HTML or plain body sent 8-bit, an optional
// plain alternative, file attachments typed by their extension.
#pragma once

#include "kelpo_Struct.h"
#include "platform/smtp_client.h"

#include <string>

namespace kelpo {

class TVokSendMail {
public:
    // Connects at once; a failure is swallowed (the next send connects again). The read time-out is
    // half the connect time-out. caFile: extra CA certificates trusted for STARTTLS.
    TVokSendMail(const std::string &host, int port, const std::string &userName, const std::string &password,
                 const std::string &mailAgent, int connectTimeoutMs, const std::string &caFile = {});
    ~TVokSendMail();
    TVokSendMail(const TVokSendMail &) = delete;
    TVokSendMail &operator=(const TVokSendMail &) = delete;

    // recipients: "a@b.c, Name <d@e.f>; ..."; plainAlternative and attachments may be null. On failure
    // the result is false and LastError() says why.
    bool SendMailMessage(const std::string &recipients, const std::string &senderName,
                         const std::string &senderAddress, const std::string &subject, const TStrings &body,
                         const TStrings *plainAlternative, const TStrings *attachments, bool html,
                         const std::string &charset, bool neutralise);

    // Script and object tags become comment delimiters (case-insensitive), the rest is kept.
    static std::string DefangHtml(const std::string &text);
    static void ContentTypeOf(const std::string &fileName, std::string &encoding, std::string &contentType);

    const std::string &LastError() const { return lastError_; }
    bool Connected() const { return client_.connected(); }
    // When set, the next send reconnects first.
    void SetReconnect(bool value) { reconnect_ = value; }

private:
    platform::smtp::Client client_;
    std::string mailAgent_;
    std::string lastError_;
    bool reconnect_ = false;
};

// The building blocks of the message, exposed for their own tests.
namespace mime {
// Header text with CR, LF and other control characters turned into blanks, then RFC 2047
// encoded-words (UTF-8, base64) when it is not plain printable ASCII; folded with CR LF + blank.
std::string EncodeHeaderText(const std::string &text);
// A display name as a phrase: plain, quoted or encoded.
std::string EncodePhrase(const std::string &name);
std::string EncodeQuotedPrintable(const std::string &bytes);
std::string EncodeBase64Lines(const std::string &bytes);
struct Address {
    std::string name;
    std::string address;
};
// Items separated by ',', ';' or line breaks outside quotes and angle brackets; "Name <a@b>" or "a@b".
std::vector<Address> ParseAddressList(const std::string &text);
} // namespace mime

} // namespace kelpo
