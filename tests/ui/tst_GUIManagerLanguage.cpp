#include "ui/Event.h"
#include "ui/GuiRig.h"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtTest>

namespace {

const char* const kEnglish = "Insert your card";
const QString kGreek = QStringLiteral("Εισάγετε την κάρτα σας");

QString insertYourCard()
{
    return QCoreApplication::translate("CollectScreen", kEnglish);
}

} // namespace

// The root object's QML side and language: the style, registered types and context objects,
// loading the main window, the translator installed and removed by locale, and the "gui"
// settings offered to the screens.
class TstGUIManagerLanguage : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void loadShowsTheWindowInTheConfiguredLanguage();
    void registrationsAndContextObjects();
    void uncreatableTypes_data();
    void uncreatableTypes();
    void switching_data();
    void switching();
    void sameLanguageChangesNothing();
    void missingTranslationKeepsTheLanguage();
    void localeFromTheConfiguration();
    void guiSettings_data();
    void guiSettings();
    void settersWriteOnlyChanges();

private:
    std::unique_ptr<GuiRig> m_rig;
};

void TstGUIManagerLanguage::initTestCase()
{
    // The window that load() creates needs no OpenGL.
    QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
}

void TstGUIManagerLanguage::init()
{
    m_rig = std::make_unique<GuiRig>();
    QVERIFY(m_rig->env.isValid());
    m_rig->setApiKey(QStringLiteral("lane-key"));
}

void TstGUIManagerLanguage::cleanup()
{
    m_rig.reset();
    // The next root object starts from an application without a translator.
    QCOMPARE(insertYourCard(), QString::fromLatin1(kEnglish));
}

void TstGUIManagerLanguage::loadShowsTheWindowInTheConfiguredLanguage()
{
    GUIManager& gui = m_rig->makeGui();
    QCOMPARE(gui.language(), QString());
    QCOMPARE(insertYourCard(), QString::fromLatin1(kEnglish));
    QSignalSpy language(&gui, &GUIManager::languageChanged);

    gui.load();
    const QList<QObject*> roots = gui.engine().rootObjects();
    QCOMPARE(roots.size(), 1);
    QVERIFY(qobject_cast<QQuickWindow*>(roots.first()));
    QCOMPARE(gui.parent(), roots.first());
    QCOMPARE(gui.language(), QStringLiteral("el_GR"));
    QCOMPARE(language.count(), 1);
    QCOMPARE(insertYourCard(), kGreek);
    QCOMPARE(QLocale().name(), QStringLiteral("el_GR"));
    QVERIFY(m_rig->log.contains(QStringLiteral(
        "[GUIManager] Loading translation file : :/qml/translations/ZELKTerminalUI_el_GR.qm")));

    const QList<QObject*> events = gui.eventManager().data().value<QList<QObject*>>();
    QVERIFY(!events.isEmpty());
    QCOMPARE(events.first()->property("category").toString(), QStringLiteral("General"));
    QCOMPARE(events.first()->property("name").toString(), QStringLiteral("Application started"));
    QCOMPARE(events.first()->property("description").toString(), QString());
    QVERIFY(
        qAbs(events.first()->property("timestamp").toDateTime().secsTo(QDateTime::currentDateTime())) < 60);

    // The screens follow the root object; destroying it (cleanup) leaves the window without
    // deleting its owner a second time.
    gui.setScreen(QStringLiteral("Login"));
    QTest::qWait(50);
}

void TstGUIManagerLanguage::registrationsAndContextObjects()
{
    GUIManager& gui = m_rig->makeGui();
    QCOMPARE(QQuickStyle::name(), QStringLiteral("Material"));
    QVERIFY(m_rig->log.contains(QStringLiteral("[GUIManager] QtQuick Style name is : Material")));

    QQmlContext* context = gui.engine().rootContext();
    const QList<QPair<const char*, QObject*>> expected {
        { "manager", &gui },
        { "board", gui.terminal().board() },
        { "inspector", &gui.inspector() },
        { "eventLogManager", &gui.eventManager() },
        { "network", gui.terminal().network() },
        { "terminal", &gui.terminal() },
    };
    for (const auto& entry : expected)
        QCOMPARE(context->contextProperty(QString::fromLatin1(entry.first)).value<QObject*>(), entry.second);

    QCOMPARE(gui.diagnostics(), gui.property("diagnostics").value<Diagnostics*>());
    QCOMPARE(gui.update(), gui.terminal().update());
    QCOMPARE(gui.dynTr(), QString());
    const QMetaObject* meta = gui.metaObject();
    QCOMPARE(
        meta->property(meta->indexOfProperty("dynTr")).notifySignal().name(), QByteArray("languageChanged"));

    // The creatable types are made by QML.
    QQmlComponent component(&gui.engine());
    component.setData("import QtQuick 2.15\n"
                      "import com.oruv.network.connection 1.0\n"
                      "import com.oruv.network.ipv4 1.0\n"
                      "Item { property var connection: Connection {} property var address: IPv4 {} }",
        QUrl());
    std::unique_ptr<QObject> item(component.create());
    QVERIFY2(item, qPrintable(component.errorString()));
    QVERIFY(item->property("connection").value<QObject*>());
    QVERIFY(item->property("address").value<QObject*>());

    // The controls draw their icons through the program's image provider.
    QQmlComponent box(&gui.engine());
    box.setData("import QtQuick 2.15\n"
                "import \"qrc:/qml/controls\"\n"
                "ImageBox { width: 40; height: 40; source: \"qrc:/qml/images/Icons/valid.svg\" }",
        QUrl());
    std::unique_ptr<QObject> icon(box.create());
    QVERIFY2(icon, qPrintable(box.errorString()));
    QObject* image = icon->findChild<QObject*>(QStringLiteral("icon"));
    QVERIFY(image);
    QTRY_COMPARE(image->property("status").toInt(), 1); // Image.Ready
    QCOMPARE(image->property("sourceSize").toSize(), QSize(40, 40));
}

void TstGUIManagerLanguage::uncreatableTypes_data()
{
    QTest::addColumn<QByteArray>("module");
    QTest::addColumn<QByteArray>("type");
    QTest::newRow("Session") << QByteArray("com.oruv.terminal.session") << QByteArray("Session");
    QTest::newRow("Test") << QByteArray("com.oruv.diagnostics.test") << QByteArray("Test");
}

void TstGUIManagerLanguage::uncreatableTypes()
{
    QFETCH(QByteArray, module);
    QFETCH(QByteArray, type);
    GUIManager& gui = m_rig->makeGui();
    QQmlComponent component(&gui.engine());
    component.setData(
        "import QtQuick 2.15\nimport " + module + " 1.0\nItem { property var x: " + type + " {} }", QUrl());
    std::unique_ptr<QObject> item(component.create());
    QVERIFY(!item);
    QVERIFY2(component.errorString().contains(QLatin1String("Not creatable in QML")),
        qPrintable(component.errorString()));
    // Known to the meta-type system for queued signals and deferred results.
    QVERIFY(QMetaType::type("Test") != QMetaType::UnknownType);
}

void TstGUIManagerLanguage::switching_data()
{
    QTest::addColumn<QStringList>("languages");
    QTest::addColumn<QString>("text");

    QTest::newRow("English after Greek") << QStringList { "el_GR", "en_US" } << QString::fromLatin1(kEnglish);
    QTest::newRow("any other language is Greek") << QStringList { "el_GR", "de_DE" } << kGreek;
    QTest::newRow("English first") << QStringList { "en_GB" } << QString::fromLatin1(kEnglish);
    QTest::newRow("French first") << QStringList { "fr_FR" } << kGreek;
    QTest::newRow("back to English after two others")
        << QStringList { "el_GR", "de_DE", "fr_FR", "en_US" } << QString::fromLatin1(kEnglish);
    QTest::newRow("Greek again after English") << QStringList { "el_GR", "en_US", "el_GR" } << kGreek;
}

void TstGUIManagerLanguage::switching()
{
    QFETCH(QStringList, languages);
    QFETCH(QString, text);
    GUIManager& gui = m_rig->makeGui();
    QSignalSpy changed(&gui, &GUIManager::languageChanged);
    for (const QString& language : languages)
        gui.setLanguage(language);
    QCOMPARE(changed.count(), languages.size());
    QCOMPARE(gui.language(), languages.last());
    QCOMPARE(insertYourCard(), text);
    QCOMPARE(m_rig->config->get(QStringLiteral("gui/locale")).toString(), languages.last());
    QSettings file(m_rig->env.configPath(), QSettings::IniFormat);
    QCOMPARE(file.value(QStringLiteral("gui/locale")).toString(), languages.last());
    // Loaded once for the whole run.
    QCOMPARE(m_rig->log.count(QStringLiteral("Loading translation file")), 1);
    // Texts outside the translation stay English in either language.
    QCOMPARE(QCoreApplication::translate("CollectScreen", "Not a translated text"),
        QStringLiteral("Not a translated text"));
}

void TstGUIManagerLanguage::sameLanguageChangesNothing()
{
    GUIManager& gui = m_rig->makeGui();
    gui.setLanguage(QStringLiteral("en_US"));
    QSignalSpy changed(&gui, &GUIManager::languageChanged);
    QSignalSpy written(m_rig->config.get(), &Config::configChanged);
    m_rig->log.clear();
    gui.setLanguage(QStringLiteral("en_US"));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(written.count(), 0);
    QVERIFY(!m_rig->log.contains(QStringLiteral("Language changed")));
}

void TstGUIManagerLanguage::missingTranslationKeepsTheLanguage()
{
    m_rig->environment.translationFile = m_rig->env.filePath(QStringLiteral("missing.qm"));
    GUIManager& gui = m_rig->makeGui();
    QSignalSpy changed(&gui, &GUIManager::languageChanged);
    QSignalSpy written(m_rig->config.get(), &Config::configChanged);

    gui.setLanguage(QStringLiteral("el_GR"));
    QCOMPARE(gui.language(), QString());
    QCOMPARE(changed.count(), 0);
    QCOMPARE(written.count(), 0);
    QCOMPARE(m_rig->log.count(QStringLiteral("[GUIManager] ERROR: Failed to load translation file")), 1);
    QCOMPARE(insertYourCard(), QString::fromLatin1(kEnglish));

    // Tried again at the next change, and taken once it is there.
    QVERIFY(QFile::copy(GUIManager::TranslationFile, m_rig->environment.translationFile));
    gui.setLanguage(QStringLiteral("de_DE"));
    QCOMPARE(gui.language(), QStringLiteral("de_DE"));
    QCOMPARE(insertYourCard(), kGreek);
    QCOMPARE(m_rig->log.count(QStringLiteral("Loading translation file")), 2);
}

void TstGUIManagerLanguage::localeFromTheConfiguration()
{
    GUIManager& gui = m_rig->makeGui();
    gui.setLanguage(QStringLiteral("el_GR"));
    // An edit of the file, or a change over MQTT, arrives as a configuration change.
    m_rig->config->set(QStringLiteral("gui/locale"), QStringLiteral("en_US"));
    QCOMPARE(gui.language(), QStringLiteral("en_US"));
    QCOMPARE(insertYourCard(), QString::fromLatin1(kEnglish));
    QCOMPARE(m_rig->log.count(QStringLiteral("[GUIManager] Language changed : en_US")), 1);
}

void TstGUIManagerLanguage::guiSettings_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QString>("line");

    QTest::newRow("showCursor") << "gui/showCursor" << QVariant(false) << QByteArray("showCursor")
                                << "Cursor changed : hidden";
    QTest::newRow("displayOffMin") << "gui/displayOffMin" << QVariant(5) << QByteArray("displayOffMin")
                                   << "Display OFF interval changed : 5 min(s)";
    QTest::newRow("shutdownDelaySec")
        << "gui/shutdownDelaySec" << QVariant(90) << QByteArray("shutdownDelaySec")
        << "Shutdown delay changed : 90 sec(s)";
    QTest::newRow("showErrorDesc") << "gui/showErrorDesc" << QVariant(true) << QByteArray("showErrorDesc")
                                   << "Show Error description changed : YES";
    QTest::newRow("screenSaverBg") << "gui/screenSaverBg" << QVariant(QStringLiteral("red"))
                                   << QByteArray("screenSaverBg") << "Screen-saver background changed : red";
    QTest::newRow("screenSaverImg") << "gui/screenSaverImg" << QVariant(QStringLiteral("qrc:/x.svg"))
                                    << QByteArray("screenSaverImg")
                                    << "Screen-saver image changed : qrc:/x.svg";
}

void TstGUIManagerLanguage::guiSettings()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QByteArray, property);
    QFETCH(QString, line);

    GUIManager& gui = m_rig->makeGui();
    const QMetaProperty meta = gui.metaObject()->property(gui.metaObject()->indexOfProperty(property));
    QSignalSpy notified(&gui, QByteArray("2") + meta.notifySignal().methodSignature());
    QVERIFY(notified.isValid());

    m_rig->config->set(key, value);
    QCOMPARE(notified.count(), 1);
    QVERIFY(m_rig->log.contains(QStringLiteral("[GUIManager] ") + line));
    if (property == "screenSaverBg")
        QCOMPARE(gui.screenSaverBg(), QColor(Qt::red));
    else
        QCOMPARE(gui.property(property), value);
}

void TstGUIManagerLanguage::settersWriteOnlyChanges()
{
    GUIManager& gui = m_rig->makeGui();
    QSignalSpy written(m_rig->config.get(), &Config::configChanged);
    QSignalSpy cursor(&gui, &GUIManager::showCursorChanged);

    gui.setShowCursor(true);
    gui.setDisplayOffMin(3);
    gui.setShutdownDelaySec(60);
    gui.setShowErrorDesc(false);
    QCOMPARE(written.count(), 0);
    QCOMPARE(cursor.count(), 0);

    // The setter writes the store; the signal follows from the store's change.
    gui.setShowCursor(false);
    QCOMPARE(written.count(), 1);
    QCOMPARE(cursor.count(), 1);
    QCOMPARE(gui.showCursor(), false);
    QSettings file(m_rig->env.configPath(), QSettings::IniFormat);
    QCOMPARE(file.value(QStringLiteral("gui/showCursor")).toBool(), false);
    QVERIFY(gui.setProperty("displayOffMin", 7));
    QCOMPARE(m_rig->config->get(QStringLiteral("gui/displayOffMin")).toInt(), 7);
}

QTEST_MAIN(TstGUIManagerLanguage)
#include "tst_GUIManagerLanguage.moc"
