/*
 * Re-parses the encoded text strictly and requires it to equal the URL, after checking validity,
 * non-empty text and the length limit, then rejects a leading "-" in host or user name.
 */
#include "framework/link_address.h"

#include <QByteArray>
#include <QUrl>

namespace tavrix {

bool link_cannot_be_handed_on(const QUrl& url, const std::string& encoded) {
  if (!url.isValid() || encoded.empty() || encoded.size() > kMaxHandedOnLinkBytes) return true;
  const QUrl reread = QUrl::fromEncoded(QByteArray::fromStdString(encoded), QUrl::StrictMode);
  return !reread.isValid() || reread != url || url.host().startsWith(QLatin1Char('-')) ||
         url.userName().startsWith(QLatin1Char('-'));
}

}  // namespace tavrix
