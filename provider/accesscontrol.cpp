/*
 * Loads the credentials file into memory and maps an Authorization header to the role it proves.
 * Loading is all or nothing: the first bad line or failed check ends it with a reason in error,
 * which is written only on failure. Lookups then work on the loaded list alone, so a later change
 * to the file has no effect on an existing object.
 */
#include "accesscontrol.h"

#include <QFile>

#include <strings.h>
#include <sys/stat.h>

namespace {

// Compares every byte, so the time taken tells nothing about how much of a guess was right.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // Differing bits accumulate by OR, so a later equal byte cannot clear them: 'a' against 'b'
    // leaves 3.
    unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return difference == 0;
}

} // namespace

std::optional<AccessControl> AccessControl::fromFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the credentials %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    struct stat status
    {
    };
    // Asks about the open handle, not the path, so the file checked is the one read below even if
    // the path is replaced meanwhile.
    if (fstat(file.handle(), &status) != 0 || !S_ISREG(status.st_mode)) {
        *error = QStringLiteral("the credentials %1 are not a file").arg(path);
        return std::nullopt;
    }
    // Group bits are not tested: mode 0640 passes, 0644 is refused.
    if (status.st_mode & (S_IROTH | S_IWOTH)) {
        *error = QStringLiteral("the credentials %1 may be read or written by any user (mode "
                                "%2): chmod o-rwx %1")
                     .arg(path)
                     .arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'));
        return std::nullopt;
    }
    AccessControl access;
    int number = 0;
    while (!file.atEnd()) {
        // Blank and comment lines count too, so the number matches what an editor shows.
        ++number;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // The secret never goes into a message: the line is named by its number.
        int space = 0;
        while (space < line.size() && !line.at(space).isSpace())
            ++space;
        const QString role = line.left(space);
        const QString pair = line.mid(space).trimmed();
        const int colon = pair.indexOf(QLatin1Char(':'));
        Credential credential;
        if (role == QLatin1String("operator")) {
            credential.role = Role::Operator;
        } else if (role == QLatin1String("probe")) {
            credential.role = Role::Probe;
        } else {
            *error
                = QStringLiteral("%1 line %2: the role is operator or probe").arg(path).arg(number);
            return std::nullopt;
        }
        // Refuses no colon (-1), an empty user (0) and an empty password: "admin:" has its colon
        // at 5, the last index. "admin:a:b" passes with the password "a:b".
        if (colon <= 0 || colon == pair.size() - 1) {
            *error = QStringLiteral("%1 line %2: give ROLE USER:PASSWORD, both non-empty")
                         .arg(path)
                         .arg(number);
            return std::nullopt;
        }
        credential.user = pair.left(colon);
        // Kept whole as UTF-8, since roleOf() compares it with the decoded header byte for byte.
        credential.userAndPassword = pair.toUtf8();
        access.m_credentials.append(credential);
    }
    if (access.users(Role::Operator).isEmpty()) {
        *error = QStringLiteral("%1 names no operator: the admin API would stay open").arg(path);
        return std::nullopt;
    }
    return access;
}

AccessControl::Role AccessControl::roleOf(const std::string &authorization) const
{
    if (authorization.size() < 6 || strncasecmp(authorization.c_str(), "Basic ", 6) != 0)
        return Role::None;
    // Without this option Qt skips invalid characters while decoding; with it a malformed value
    // yields no role.
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(authorization.substr(6)).trimmed(),
        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return Role::None;
    // Every credential is compared, so the time taken does not tell which one matched.
    Role role = Role::None;
    for (const Credential &credential : m_credentials) {
        // The comparison stands first so that it runs for each entry. If the same pair is listed
        // under both roles, operator wins in either order.
        if (constantTimeEquals(*decoded, credential.userAndPassword)
            && (role == Role::None || credential.role == Role::Operator)) {
            role = credential.role;
        }
    }
    return role;
}

QStringList AccessControl::users(Role role) const
{
    QStringList names;
    for (const Credential &credential : m_credentials) {
        // A user may have several lines with different passwords but is listed once.
        if (credential.role == role && !names.contains(credential.user))
            names.append(credential.user);
    }
    return names;
}
