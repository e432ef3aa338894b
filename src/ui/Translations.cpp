/*
 * Walks an ordered list of languages, normally the system's, and stops at the first that is
 * English or has a program translation, installing that and then Qt's matching texts. An empty
 * list installs nothing.
 */
#include "ui/Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

QStringList userLanguages() {
    const QLocale system = QLocale::system();
    if (system.language() == QLocale::C)
        return {};
    return system.uiLanguages();
}

QString installTranslations(const QStringList& languages) {
    for (QString language : languages) {
        // load() shortens a name at underscores, so "de-AT" must become "de_AT" to reach "de".
        language.replace(u'-', u'_');
        // English is the texts' own language: a later choice never wins
        // over it ("en_GB:de" means English).
        if (language == u"C" || language.startsWith(u"en"))
            return {};
        auto* own = new QTranslator(QCoreApplication::instance());
        // "de_AT" falls back to "de".
        if (!own->load(QStringLiteral("tunvoy_") + language, QStringLiteral(":/i18n"))) {
            delete own;
            continue;
        }
        QCoreApplication::installTranslator(own);
        auto* qt = new QTranslator(QCoreApplication::instance());
        if (qt->load(QStringLiteral("qtbase_") + language,
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            QCoreApplication::installTranslator(qt);
        else
            delete qt;
        // The language comes from the loaded file, cut before the underscore: "de_DE" gives "de".
        return own->language().section(u'_', 0, 0);
    }
    return {};
}
