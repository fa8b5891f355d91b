/*
 * Reads single JSON values that may come as numbers or as text, giving an empty optional when they
 * do not fit. parseCoordObject() builds on parseDouble() and ends in checkedCoord(), which holds
 * the rules for a usable position. Callers can chain the readers without checking first, since an
 * undefined value or empty optional passes through as nothing.
 */
#include "app/inflight/value_parsers.h"

#include <QJsonObject>
#include <QVariant>
#include <cmath>

namespace corvane::inflight {
namespace {

// An optional sign and then at least one ASCII digit: "+12" passes, while "-", "" and "1.5" do
// not.
bool isDecimalInteger(const QString& s) {
    int i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

bool jsonHoldsInteger(const QJsonValue& value) {
    // Qt keeps a JSON number as an integer where it can, and the variant type shows which form is
    // held.
    return value.toVariant().typeId() == QMetaType::LongLong;
}

// 2^63: the first double above the signed 64-bit range.
constexpr double kInt64Limit = 9223372036854775808.0;

}  // namespace

std::optional<QString> stringValue(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

std::optional<double> parseDouble(const QJsonValue& value) {
    if (value.isDouble()) return value.toDouble();
    if (!value.isString()) return std::nullopt;
    const QString text = value.toString().trimmed();
    bool ok = false;
    const double d = text.toDouble(&ok);
    if (!ok) return std::nullopt;
    return d;
}

std::optional<qint64> parseInt(const QJsonValue& value) {
    if (value.isDouble()) {
        // Read directly because a double is exact only up to 2^53: 9007199254740993 would come out
        // as 9007199254740992.
        if (jsonHoldsInteger(value)) return value.toInteger();
        const double r = std::round(value.toDouble());  // halves away from zero
        // The check must come before the cast, which is undefined out of range. -2^63 is itself a
        // valid qint64 and passes; +2^63 is not.
        if (!std::isfinite(r) || r < -kInt64Limit || r >= kInt64Limit) return std::nullopt;
        return static_cast<qint64>(r);
    }
    if (!value.isString()) return std::nullopt;
    const QString text = value.toString().trimmed();
    if (!isDecimalInteger(text)) return std::nullopt;
    bool ok = false;
    const qint64 n = text.toLongLong(&ok, 10);
    // Digits alone can still overflow, as 9223372036854775808 does.
    if (!ok) return std::nullopt;
    return n;
}

std::optional<GeoCoord> parseCoordObject(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    // The long name wins whenever it is present, even with a null value.
    const auto lat = parseDouble(o.contains("latitude") ? o.value("latitude") : o.value("lat"));
    const auto lon = parseDouble(o.contains("longitude") ? o.value("longitude") : o.value("lon"));
    return checkedCoord(lat, lon);
}

std::optional<GeoCoord> checkedCoord(std::optional<double> lat, std::optional<double> lon) {
    if (!lat || !lon) return std::nullopt;
    // Written so that NaN fails every test.
    if (!(std::fabs(*lat) <= 90) || !(std::fabs(*lon) <= 180)) return std::nullopt;
    // Both must be 0 to be refused: latitude 0 with longitude 10 is a valid point on the equator.
    if (*lat == 0 && *lon == 0) return std::nullopt;
    return GeoCoord{*lat, *lon};
}

std::optional<QString> cleanAirportCode(const std::optional<QString>& code) {
    if (!code) return std::nullopt;
    QString c = code->trimmed().toUpper();
    if (c.isEmpty()) return std::nullopt;
    // "KJFK" becomes "JFK"; a three-letter code such as "KIX" keeps its K.
    if (c.size() == 4 && c.startsWith('K')) c.remove(0, 1);
    if (c.size() != 3 && c.size() != 4) return std::nullopt;
    for (QChar ch : c)
        if (!ch.isLetter()) return std::nullopt;
    return c;
}

}  // namespace corvane::inflight
