#include "agent/foundation/RestCertificateInstaller.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

namespace {

struct LabelCase {
    std::optional<QString> commonName;
    QString fallback;
    QString label;
};

void PrintTo(const LabelCase& c, std::ostream* os) {
    *os << (c.commonName ? '"' + c.commonName->toStdString() + '"' : std::string("no common name")) << " / "
        << c.fallback.toStdString();
}

class SafeLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(SafeLabel, MakesAStorableLabel) {
    EXPECT_EQ(RestCertificateInstaller::safeLabel(GetParam().commonName, GetParam().fallback), GetParam().label);
}

const QString noEmail = QStringLiteral("certificat");

INSTANTIATE_TEST_SUITE_P(
    Names, SafeLabel,
    ::testing::Values(
        LabelCase{QStringLiteral("Ion Popescu"), noEmail, QStringLiteral("Ion Popescu")},
        LabelCase{QStringLiteral("A/B:C"), noEmail, QStringLiteral("A_B_C")},
        LabelCase{QStringLiteral("a\\b*c?d\"e<f>g|h"), noEmail, QStringLiteral("a_b_c_d_e_f_g_h")},
        LabelCase{QStringLiteral("a//b"), noEmail, QStringLiteral("a__b")},  // a run stays a run
        LabelCase{QStringLiteral("/"), noEmail, QStringLiteral("_")},
        LabelCase{QStringLiteral(" / "), noEmail, QStringLiteral("_")},
        LabelCase{QStringLiteral("   "), noEmail, QStringLiteral("certificat")},
        LabelCase{QString(), QStringLiteral("x@y.ro"), QStringLiteral("certificat")},  // an empty name is no name left
        // A tab is a control character too: it becomes "_" before any trimming.
        LabelCase{QStringLiteral("\t Ion \t"), noEmail, QStringLiteral("_ Ion _")},
        LabelCase{QStringLiteral("  Ion Pop  "), noEmail, QStringLiteral("Ion Pop")},
        LabelCase{QStringLiteral("\u00A0Ion\u3000"), noEmail, QStringLiteral("Ion")},  // other Unicode blanks
        // Line breaks are control characters: replaced, never trimmed away.
        LabelCase{QStringLiteral("\nIon\r\n"), noEmail, QStringLiteral("_Ion__")},
        LabelCase{QStringLiteral("A\u200BB\u00ADC"), noEmail, QStringLiteral("A_B_C")},  // format characters
        LabelCase{QString::fromUcs4(U"x\U000E0001y"), noEmail, QStringLiteral("x_y")},  // beyond 16 bits
        LabelCase{QString::fromUcs4(U"Ana \U0001F600"), noEmail, QString::fromUcs4(U"Ana \U0001F600")},
        LabelCase{QStringLiteral("Șerban Ăîâ"), noEmail, QStringLiteral("Șerban Ăîâ")},
        LabelCase{std::nullopt, QStringLiteral("ion@firma.ro"), QStringLiteral("ion@firma.ro")},
        LabelCase{std::nullopt, QStringLiteral("a/b:c@firma.ro"), QStringLiteral("a_b_c@firma.ro")},
        LabelCase{std::nullopt, QString(), QStringLiteral("certificat")},
        LabelCase{std::nullopt, noEmail, QStringLiteral("certificat")}));

}  // namespace
