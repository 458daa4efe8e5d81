/*
 * Formats status codes as lower-case hex for error texts; statusError uses the padded form, so 5
 * ends in "(0x00000005)".
 */
#include "platform/status.h"

namespace krv {

QString statusHex8(Status value)
{
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
}

QString statusHex(Status value)
{
    return QString::number(value, 16);
}

QString statusError(QString const& what, Status value)
{
    return what + QStringLiteral(" (0x") + statusHex8(value) + QLatin1Char(')');
}

} // namespace krv
