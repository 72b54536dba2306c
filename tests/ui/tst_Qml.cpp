/*
 * Qt Test suite that loads the terminal's QML interface against QmlStubs objects and checks its
 * screens, settings pages, translations and the match between each stub and the class it replaces.
 * Before each test, init() builds fresh stubs, and most tests then load main.qml through
 * loadMain(). The tests drive the UI with mouse clicks, property writes and emitted signals, then
 * read back visible texts, item properties and the list of stub calls in QmlStubs::calls(). A
 * message handler records every log line. cleanup() destroys the engine before the stubs and fails
 * the test if any warning is still recorded, so a test that expects a warning must remove it with
 * takeWarnings(). The helper functions walk object trees breadth first and find items by
 * objectName.
 */
#include "QmlResources.h"
#include "devices/MIOBoard.h"
#include "gate/Session.h"
#include "gate/Terminal.h"
#include "support/TestTime.h"
#include "system/Clock.h"
#include "system/Connection.h"
#include "system/Ethernet.h"
#include "system/Inspector.h"
#include "system/Network.h"
#include "system/Update.h"
#include "ui/Diagnostics.h"
#include "ui/Event.h"
#include "ui/EventManager.h"
#include "ui/GUIManager.h"
#include "ui/IconProvider.h"
#include "ui/QmlStubs.h"
#include "ui/ScreenRules.h"

#include <QDirIterator>
#include <QJSValue>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <dlfcn.h>
#include <memory>

namespace {

// Handler that was installed before recordMessage. Each message is passed on to it, so the output
// still reaches the normal test log.
QtMessageHandler s_previousHandler = nullptr;
// Text of every message logged since the last init(). Tests look here for the lines that the QML
// logs with console calls, such as "[QML] Clock tapped.".
QStringList s_messages;
// Warnings, criticals and fatals logged since the last init(). cleanup() fails the test while this
// list is not empty, so an expected warning has to be removed with takeWarnings().
QStringList s_warnings;

// Installed in initTestCase(). Debug and info messages go only to s_messages, and the three severe
// types go to both lists. The message is then forwarded, so recording never hides output.
void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    s_messages.append(text);
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg)
        s_warnings.append(text);
    if (s_previousHandler)
        s_previousHandler(type, context, text);
}

// Every QObject and item below the root, the popups' items included.
QList<QObject*> descendants(QObject* root)
{
    // Breadth-first walk. `found` keeps the order of discovery, and findObject relies on that
    // order: the match nearest the root wins.
    QList<QObject*> found;
    // Most items appear twice, once as a QObject child and once as a child item. Without this set
    // they and their subtrees would be listed twice.
    QSet<QObject*> seen;
    // A null root is queued but skipped at once, so the result is an empty list. Callers can
    // therefore pass the null that screen() returns for a screen that is not shown.
    QList<QObject*> queue { root };
    while (!queue.isEmpty()) {
        QObject* object = queue.takeFirst();
        if (!object || seen.contains(object))
            continue;
        seen.insert(object);
        found.append(object);
        // QObject children cover non-visual objects such as timers and animations, which tests
        // find by name (clockTick, shake). Visual children are not always QObject children, so the
        // child items are followed as well.
        queue.append(object->children());
        if (auto* item = qobject_cast<QQuickItem*>(object)) {
            for (QQuickItem* child : item->childItems())
                queue.append(child);
        }
    }
    return found;
}

// Returns the first object in breadth-first order with that objectName, or nullptr if there is
// none or the root is null. A deeper object with the same name is never reached.
QObject* findObject(QObject* root, const QString& name)
{
    for (QObject* object : descendants(root)) {
        if (object->objectName() == name)
            return object;
    }
    return nullptr;
}

// Also returns nullptr when the object found is not an item, for example a Timer or an Animation.
// Tests use findObject for those.
QQuickItem* findItem(QObject* root, const QString& name)
{
    return qobject_cast<QQuickItem*>(findObject(root, name));
}

// The maintenance page row with the title.
QQuickItem* findRow(QQuickItem* root, const QString& title)
{
    for (QObject* object : descendants(root)) {
        auto* item = qobject_cast<QQuickItem*>(object);
        if (item && item->property("title").toString() == title && item->property("valueColor").isValid())
            return item;
    }
    return nullptr;
}

// Texts shown by the visible Text items below the root.
QStringList visibleTexts(QQuickItem* root)
{
    QStringList texts;
    for (QObject* object : descendants(root)) {
        auto* item = qobject_cast<QQuickItem*>(object);
        if (item && item->isVisible() && object->inherits("QQuickText"))
            texts.append(object->property("text").toString());
    }
    return texts;
}

} // namespace

// Test object run by QTEST_MAIN. Each private slot is one test function. Qt Test calls
// initTestCase() once, then runs init(), the test and cleanup() around every test function and
// every row of its _data table.
class TstQml : public QObject {
    Q_OBJECT

public:
    // Called by QTEST_MAIN before the application object exists, so the environment it sets is in
    // place when the platform and the GL driver start.
    static void initMain();

private slots:
    // Runs once: it registers the QML resources, picks the Controls style and installs the message
    // handler.
    void initTestCase();
    // Clears the recorded calls and messages, then builds a fresh set of stubs with the screen set
    // to "Busy".
    void init();
    // Destroys the engine, then the stubs, and fails the test if any warning is left in
    // s_warnings.
    void cleanup();

    // Each X_data slot fills the table that Qt Test runs X over, once per row, with the columns
    // read by QFETCH.
    void everyFileLoads_data();
    void everyFileLoads();
    void contractOfContextObjects_data();
    void contractOfContextObjects();
    void sessionOffersPlates();
    void mainWindow();
    void screenListsAgree();
    void showsOnlyTheCurrentScreen_data();
    void showsOnlyTheCurrentScreen();
    void messageScreensShowTheirTexts();
    void spinnerTurnsOneDrawing();
    void iconsInTheirColours_data();
    void iconsInTheirColours();
    void plateFollowsTheSession_data();
    void plateFollowsTheSession();
    void plateShownAsOneLineOfText_data();
    void plateShownAsOneLineOfText();
    void messagesShownAsBoundedText_data();
    void messagesShownAsBoundedText();
    void textRightOnTheFirstFrame_data();
    void textRightOnTheFirstFrame();
    void hiddenScreensKeepTheirTexts();
    void greekTranslation_data();
    void greekTranslation();
    void languageSwitchReachesTheScreens();
    void clockGesture_data();
    void clockGesture();
    void clockLongPress();
    void clockWakesForTheNextMinute();
    void cursorFollowsSetting();
    void loginPad();
    void loginAnswers();
    void loginLockedSaysToWait();
    void settingsMenu();
    void settingsOptions_data();
    void settingsOptions();
    void logoutAtOnce();
    void networkPage();
    void ipAddressValidity_data();
    void ipAddressValidity();
    void ethernetSave_data();
    void ethernetSave();
    void ethernetSavesTheModeShown_data();
    void ethernetSavesTheModeShown();
    void regionPage();
    void regionShowsWhatTheClockHolds_data();
    void regionShowsWhatTheClockHolds();
    void keyboardEditsTheFocusedField();
    void audioPage();
    void displayPage();
    void displayOffTakesTypedMinutes_data();
    void displayOffTakesTypedMinutes();
    void updatePage();
    void updatePageWithoutTopic();
    void eventLogPage();
    void diagnosticsPage();
    void validatorConfigSavesDisplaySettings();
    void serviceTextsShownAsSent_data();
    void serviceTextsShownAsSent();
    void sortFilterModel();
    void screenshots();

private:
    // Sets the six stubs as context properties of the given context and adds the "icon" image
    // provider. It must run before any QML that names them is loaded.
    void createContext(QQmlContext* context);
    // Replaces m_engine with a new engine, loads main.qml and waits until the window is exposed.
    // Returns false on any failure.
    bool loadMain();
    // The current screen's item if it is `name`; other screens do not exist.
    QQuickItem* screen(const QString& name) const;
    // The files below screens/ that any live object of the window comes from.
    QStringList screenFilesShown() const;
    // Makes `name` the current screen and waits until it is visible.
    void showScreen(const QString& name);
    // Clicks the middle of the item.
    void click(QQuickItem* item);
    // Clicks at a point given as fractions of the item's width and height, after scrolling it into
    // view.
    void clickAt(QQuickItem* item, qreal xFraction, qreal yFraction);
    // The row of the menu shown, once it is laid out.
    QQuickItem* menuRow(int row);
    // Loads main.qml afresh, opens Settings and clicks menu row `row`. Returns the page pushed, or
    // nullptr.
    QQuickItem* openSettingsPage(int row);
    // The page on top of the settings stack, or nullptr if Settings is not shown.
    QQuickItem* currentPage() const;
    // Waits until the settings stack has finished its push or pop transition.
    void waitStackIdle();
    // Takes the warnings matching the pattern out of the record; how many there were.
    int takeWarnings(const QString& pattern);

    // All six stubs are created in init() and destroyed in cleanup() after the engine. QML
    // bindings hold pointers to them, so they must outlive every QML object.
    std::unique_ptr<QmlStubs::Manager> m_manager;
    std::unique_ptr<QmlStubs::Terminal> m_terminal;
    std::unique_ptr<QmlStubs::Network> m_network;
    std::unique_ptr<QmlStubs::Inspector> m_inspector;
    std::unique_ptr<QmlStubs::Board> m_board;
    std::unique_ptr<QmlStubs::EventManager> m_eventLog;
    // Created by loadMain() or directly by a test. Some tests reset it early so that only one
    // window exists at a time.
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    // Owned by m_engine and not deleted here. It is cleared in cleanup() before the engine goes.
    QQuickWindow* m_window = nullptr;
};

void TstQml::initMain()
{
    // Static, so the directory lives until the process exits and is removed then. Every run gets a
    // runtime directory of its own.
    static QTemporaryDir runtimeDir;
    qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
    // Mesa unloads its software renderer at exit, and the leak check would then count the renderer's
    // live data as lost: keep it loaded for the life of the process.
    QString drivers = qEnvironmentVariable("LIBGL_DRIVERS_PATH");
    // The fallback path is used only when LIBGL_DRIVERS_PATH is empty.
    if (drivers.isEmpty())
        drivers = QStringLiteral("/usr/lib/x86_64-linux-gnu/dri");
    // The handle is never kept or closed. RTLD_NODELETE keeps the library mapped even if the
    // driver's own closing would unload it.
    dlopen(
        QFile::encodeName(drivers + QStringLiteral("/swrast_dri.so")).constData(), RTLD_NOW | RTLD_NODELETE);
}

void TstQml::initTestCase()
{
    // The resources must be registered before any qrc:/qml URL is loaded or listed.
    QmlResources::init();
    // The style has to be chosen before the first engine imports QtQuick.Controls, and
    // initTestCase() runs before every test that creates an engine.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // Installed last, so everything logged from here on, including engine start-up in each test,
    // is recorded.
    s_previousHandler = qInstallMessageHandler(recordMessage);
}

void TstQml::init()
{
    // The call log is shared by all stubs and outlives them, so anything left over from the
    // previous test is cleared first.
    QmlStubs::calls().clear();
    s_messages.clear();
    s_warnings.clear();
    m_manager = std::make_unique<QmlStubs::Manager>();
    m_terminal = std::make_unique<QmlStubs::Terminal>();
    m_network = std::make_unique<QmlStubs::Network>();
    m_inspector = std::make_unique<QmlStubs::Inspector>();
    m_board = std::make_unique<QmlStubs::Board>();
    m_eventLog = std::make_unique<QmlStubs::EventManager>();
    // main.qml is loaded with this screen current, so tests that call loadMain() start on Busy
    // unless they set another screen first.
    m_manager->setScreen(QStringLiteral("Busy"));
    // Cleared again so that whatever building the stubs and setting the screen recorded is not
    // counted by the test.
    QmlStubs::calls().clear();
}

void TstQml::cleanup()
{
    // The window belongs to the engine, so the raw pointer is dropped before the engine is
    // destroyed.
    m_window = nullptr;
    m_engine.reset();
    // Deferred deletions of the engine's objects still reach the stubs.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The stubs go in reverse order of creation, and only after the engine and its deferred
    // deletions, so no QML object is left bound to a deleted stub.
    m_eventLog.reset();
    m_board.reset();
    m_inspector.reset();
    m_network.reset();
    m_terminal.reset();
    m_manager.reset();
    // Checked last, so warnings raised during teardown, such as bindings that run while objects
    // are destroyed, also fail the test. The message lists every warning, one per line.
    QVERIFY2(s_warnings.isEmpty(), qPrintable(s_warnings.join(QLatin1Char('\n'))));
}

void TstQml::createContext(QQmlContext* context)
{
    // The QML reads the stubs under these names. Other objects, such as diagnostics, clock, update
    // and ethernet, are reached through properties of these six.
    context->setContextProperty(QStringLiteral("manager"), m_manager.get());
    context->setContextProperty(QStringLiteral("board"), m_board.get());
    context->setContextProperty(QStringLiteral("inspector"), m_inspector.get());
    context->setContextProperty(QStringLiteral("eventLogManager"), m_eventLog.get());
    context->setContextProperty(QStringLiteral("network"), m_network.get());
    context->setContextProperty(QStringLiteral("terminal"), m_terminal.get());
    context->engine()->addImageProvider(QStringLiteral("icon"), new IconProvider);
}

bool TstQml::loadMain()
{
    // Replacing the unique_ptr destroys any previous engine and its window first.
    m_engine = std::make_unique<QQmlApplicationEngine>();
    createContext(m_engine->rootContext());
    m_engine->load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
    // A file that fails to load leaves no root object. Its errors are logged as warnings, so
    // cleanup() reports them as well.
    if (m_engine->rootObjects().isEmpty())
        return false;
    // The root must be a QQuickWindow. Any other type leaves m_window null and the function
    // returns false.
    m_window = qobject_cast<QQuickWindow*>(m_engine->rootObjects().constFirst());
    // qWaitForWindowExposed waits up to its default timeout. Tests that click or grab the window
    // need it on screen first.
    return m_window && QTest::qWaitForWindowExposed(m_window);
}

QQuickItem* TstQml::screen(const QString& name) const
{
    // A driver's screen is held from the start and shown while current; a maintenance page
    // exists only while current.
    if (QQuickItem* held = findItem(m_window->contentItem(), QStringLiteral("screen_") + name))
        return held->isVisible() ? qvariant_cast<QQuickItem*>(held->property("item")) : nullptr;
    // Maintenance pages come from one loader. Its "screen" property names the page it holds, so a
    // loader holding another page gives nullptr. For example, screen("Login") while the loader
    // holds "Settings" is nullptr.
    QQuickItem* loader = findItem(m_window->contentItem(), QStringLiteral("screenLoader"));
    if (!loader || loader->property("screen").toString() != name)
        return nullptr;
    return qvariant_cast<QQuickItem*>(loader->property("item"));
}

QStringList TstQml::screenFilesShown() const
{
    // A page left is deleted later: let the deletions happen first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A set, because many objects come from one file and each file must be listed once.
    QSet<QString> files;
    for (QObject* object : descendants(m_window)) {
        const auto* item = qobject_cast<const QQuickItem*>(object);
        const QQmlContext* context = qmlContext(object);
        // The base URL of the object's QML context names the file the object was declared in.
        // Objects without a context, such as C++ helpers, give an empty string and are skipped.
        const QString file = context ? context->baseUrl().toString() : QString();
        // Only visible items count, so a driver's screen held hidden adds nothing.
        if (item && item->isVisible() && file.startsWith(QLatin1String("qrc:/qml/screens/")))
            files.insert(file.mid(int(qstrlen("qrc:/qml/"))));
    }
    // Sorted, so the result can be compared with a literal list whatever order the set holds.
    QStringList sorted = files.values();
    sorted.sort();
    return sorted;
}

void TstQml::showScreen(const QString& name)
{
    // The stub changes its screen at once. The QML reacts within this call, so the screen's item
    // already exists on the next line.
    m_manager->setScreen(name);
    QQuickItem* shown = screen(name);
    // A failed check here only returns from this helper. The calling test goes on, and its next
    // use of the screen fails on the null item.
    QVERIFY(shown);
    // The item may become visible a little later, so this polls until TestTime::signal() runs out.
    QTRY_VERIFY_WITH_TIMEOUT(shown->isVisible(), TestTime::signal());
}

void TstQml::click(QQuickItem* item)
{
    clickAt(item, 0.5, 0.5);
}

void TstQml::clickAt(QQuickItem* item, qreal xFraction, qreal yFraction)
{
    QVERIFY(item);
    QVERIFY(item->window());
    // Scroll a page so that the item is in view, as a technician would.
    for (QQuickItem* parent = item->parentItem(); parent; parent = parent->parentItem()) {
        if (!parent->inherits("QQuickFlickable"))
            continue;
        auto* content = qvariant_cast<QQuickItem*>(parent->property("contentItem"));
        // The item's top in the Flickable's content coordinates, which is the same scale as
        // contentY.
        const qreal top = item->mapToItem(content, QPointF(0, 0)).y();
        // The largest contentY that still keeps the content filling the view, and never below 0
        // for short content.
        const qreal maxY = qMax(0.0, parent->property("contentHeight").toReal() - parent->height());
        const qreal contentY = parent->property("contentY").toReal();
        // Scrolls only when part of the item lies outside the view. It then places the item 20 px
        // below the top edge, clamped to the valid range. Example: view height 400, content height
        // 700, item top 500 and height 60. The bottom 560 exceeds 0 + 400, so contentY becomes
        // qBound(0, 480, 300) = 300.
        if (top < contentY || top + item->height() > contentY + parent->height())
            parent->setProperty("contentY", qBound(0.0, top - 20, maxY));
        break;
    }
    // The point is mapped to scene coordinates after any scroll, because the click is sent to the
    // window, not to the item.
    const QPointF point = item->mapToScene(QPointF(item->width() * xFraction, item->height() * yFraction));
    // toPoint() rounds to whole pixels. A press and release at the same point make one click.
    QTest::mouseClick(item->window(), Qt::LeftButton, Qt::NoModifier, point.toPoint());
}

void TstQml::waitStackIdle()
{
    // Works only while Settings is the current screen; otherwise the check on the stack fails.
    QQuickItem* stack = findItem(screen(QStringLiteral("Settings")), QStringLiteral("settingsStack"));
    QVERIFY(stack);
    // "busy" is true while the StackView runs a push or pop transition. Reading currentItem or
    // depth before it ends could return the page being left.
    QTRY_VERIFY_WITH_TIMEOUT(!stack->property("busy").toBool(), TestTime::signal());
}

QQuickItem* TstQml::currentPage() const
{
    QQuickItem* stack = findItem(screen(QStringLiteral("Settings")), QStringLiteral("settingsStack"));
    // Returns nullptr while Settings is not shown or has no stack.
    return stack ? qvariant_cast<QQuickItem*>(stack->property("currentItem")) : nullptr;
}

QQuickItem* TstQml::menuRow(int row)
{
    // Both failure paths log a qWarning. cleanup() then fails the test even if the caller only
    // checks for nullptr.
    QQuickItem* settings = screen(QStringLiteral("Settings"));
    QQuickItem* rowItem = nullptr;
    // The list makes its rows when it is laid out, before the next frame.
    if (!settings
        || !QTest::qWaitFor(
            [&] {
                rowItem = findItem(settings, QStringLiteral("menuRow_%1").arg(row));
                // The row must exist and be visible. A row the list has made but not yet shown
                // does not count.
                return rowItem && rowItem->isVisible();
            },
            TestTime::signal())) {
        qWarning("menu row %d not shown", row);
        return nullptr;
    }
    return rowItem;
}

QQuickItem* TstQml::openSettingsPage(int row)
{
    // A new main.qml is loaded on every call, so each page opens in a freshly built window.
    if (!loadMain())
        return nullptr;
    m_manager->setScreen(QStringLiteral("Settings"));
    QQuickItem* settings = screen(QStringLiteral("Settings"));
    // Menu rows: 0 Validator, 1 Diagnostics, 2 Region, 3 Audio, 4 Display, 5 Network, 6 Update, 7
    // Event Log.
    QQuickItem* rowItem = menuRow(row);
    if (!rowItem)
        return nullptr;
    click(rowItem);
    QQuickItem* stack = findItem(settings, QStringLiteral("settingsStack"));
    // Depth 2 means the menu plus the page just pushed. The wait also requires the transition to
    // have ended, so currentPage() returns the new page.
    if (!QTest::qWaitFor(
            [&] { return !stack->property("busy").toBool() && stack->property("depth").toInt() == 2; },
            TestTime::signal())) {
        qWarning("menu row %d opened no page", row);
        return nullptr;
    }
    return currentPage();
}

int TstQml::takeWarnings(const QString& pattern)
{
    // The pattern is not anchored unless it says so, so a short pattern can remove several
    // unrelated warnings. loginAnswers anchors its pattern with ^ and $.
    const QRegularExpression re(pattern);
    const int before = s_warnings.size();
    // Erase-remove keeps the remaining warnings in their order. The return value is how many
    // matched, which a test can compare with the number it expects.
    s_warnings.erase(std::remove_if(s_warnings.begin(), s_warnings.end(),
                         [&re](const QString& text) { return re.match(text).hasMatch(); }),
        s_warnings.end());
    return before - s_warnings.size();
}

void TstQml::everyFileLoads_data()
{
    QTest::addColumn<QUrl>("url");
    // Besides the application's own QML, the resources carry a virtual keyboard module, and its
    // files are checked the same way.
    const QStringList roots { QStringLiteral(":/qml"),
        QStringLiteral(":/qt-project.org/imports/QtQuick/FreeVirtualKeyboard") };
    int count = 0;
    for (const QString& root : roots) {
        QDirIterator it(root, { QStringLiteral("*.qml") }, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // main.qml creates the window and needs the whole set-up, so loadMain() and the window
            // tests cover it instead.
            if (path == QLatin1String(":/qml/main.qml"))
                continue;
            // The row is named after the resource path, and ":/qml/a.qml" becomes the URL
            // "qrc:/qml/a.qml".
            QTest::newRow(qPrintable(path)) << QUrl(QStringLiteral("qrc") + path);
            ++count;
        }
    }
    // An empty data table would run no rows and pass, for example if the resources were not
    // registered. The lower bound catches that.
    QVERIFY(count >= 30);
}

void TstQml::everyFileLoads()
{
    QFETCH(QUrl, url);
    // Each file gets a new engine with the same context properties as the application, so bindings
    // to the stubs resolve.
    m_engine = std::make_unique<QQmlApplicationEngine>();
    createContext(m_engine->rootContext());
    QFile file(QLatin1Char(':') + url.path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The first line decides the path. Singletons are not created as components; they are made
    // through a user.
    if (file.readLine().startsWith("pragma Singleton")) {
        // A singleton is made by its first user, through the import of its directory.
        const QString name = url.fileName().chopped(4);
        // The user component imports the singleton's directory by URL and reads the type. If the
        // singleton cannot be made, the import or the read fails and the checks below catch it.
        QQmlComponent user(m_engine.get());
        user.setData(
            QStringLiteral(
                "import QtQuick 2.15\nimport \"%1\"\nQtObject { readonly property var instance: %2 }")
                .arg(url.adjusted(QUrl::RemoveFilename).toString(), name)
                .toUtf8(),
            QUrl());
        std::unique_ptr<QObject> object(user.create());
        QVERIFY2(object, qPrintable(user.errorString()));
        // A singleton that loads but gives no object would pass the line above, so the instance is
        // checked on its own.
        QVERIFY(qvariant_cast<QObject*>(object->property("instance")));
        return;
    }
    QQmlComponent component(m_engine.get(), url);
    // A style file must still compile, so the check on isReady comes before the style files are
    // skipped.
    QVERIFY2(component.isReady(), qPrintable(component.errorString()));
    // A style is made by its control; the control's own file covers it.
    if (url.fileName().endsWith(QLatin1String("Style.qml")))
        return;
    // Creating the object also runs its bindings and completion handlers. Problems that only show
    // then are logged as warnings and fail the test in cleanup().
    std::unique_ptr<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));
    // Lets work queued by the new object run while it still exists, so its warnings are recorded
    // too. The object itself is destroyed when the function returns, before cleanup() destroys the
    // engine.
    QCoreApplication::processEvents();
}

// The stand-ins must not promise what the program's objects lack: every name the QML is tested against.
void TstQml::contractOfContextObjects_data()
{
    QTest::addColumn<QString>("name");
    // One row per name that is checked. Each must have an entry in the map in
    // contractOfContextObjects.
    for (const char* name : { "manager", "terminal", "diagnostics", "eventLogManager", "event", "network",
             "ethernet", "connection", "ipv4", "clock", "inspector", "board", "update" })
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TstQml::contractOfContextObjects()
{
    QFETCH(QString, name);
    // Each name maps to a pair: the real class's meta-object first, then the stub's. "ipv4" pairs
    // IPv4 with itself, because the tests use the real class there. Its row still checks
    // writability and change signals.
    const QMap<QString, QPair<const QMetaObject*, const QMetaObject*>> pairs {
        { "manager", { &GUIManager::staticMetaObject, &QmlStubs::Manager::staticMetaObject } },
        { "terminal", { &Terminal::staticMetaObject, &QmlStubs::Terminal::staticMetaObject } },
        { "diagnostics", { &Diagnostics::staticMetaObject, &QmlStubs::Diagnostics::staticMetaObject } },
        { "eventLogManager", { &EventManager::staticMetaObject, &QmlStubs::EventManager::staticMetaObject } },
        { "event", { &Event::staticMetaObject, &QmlStubs::Event::staticMetaObject } },
        { "network", { &manager::Network::staticMetaObject, &QmlStubs::Network::staticMetaObject } },
        { "ethernet", { &manager::Ethernet::staticMetaObject, &QmlStubs::Ethernet::staticMetaObject } },
        { "connection", { &manager::Connection::staticMetaObject, &QmlStubs::Connection::staticMetaObject } },
        { "ipv4", { &IPv4::staticMetaObject, &IPv4::staticMetaObject } },
        { "clock", { &manager::Clock::staticMetaObject, &QmlStubs::Clock::staticMetaObject } },
        { "inspector", { &manager::Inspector::staticMetaObject, &QmlStubs::Inspector::staticMetaObject } },
        { "board", { &manager::MIOBoard::staticMetaObject, &QmlStubs::Board::staticMetaObject } },
        { "update", { &manager::Update::staticMetaObject, &QmlStubs::Update::staticMetaObject } },
    };
    // What the pages assign to.
    const QStringList written { "manager.screen", "manager.language", "manager.showCursor",
        "manager.showErrorDesc", "manager.displayOffMin", "manager.shutdownDelaySec", "diagnostics.buzzer",
        "diagnostics.leds", "diagnostics.speaker", "diagnostics.cardScan", "diagnostics.lightSensor",
        "diagnostics.rgbTest", "ethernet.method", "ipv4.address", "ipv4.mask", "ipv4.gateway", "ipv4.dns0",
        "ipv4.dns1", "clock.timezone", "clock.ntpServer", "clock.ntpEnabled", "board.displayBrightness" };
    // The lookup relies on the data table holding only names that are in this map.
    const QMetaObject* real = pairs.value(name).first;
    const QMetaObject* stub = pairs.value(name).second;
    const QString realName = QString::fromLatin1(real->className());

    // Starts at propertyOffset() so that properties inherited from QObject, such as objectName,
    // are not compared.
    for (int i = stub->propertyOffset(); i < stub->propertyCount(); ++i) {
        const QMetaProperty property = stub->property(i);
        // The real class must have every property the stub offers under the same name, since the
        // QML was tested against the stub.
        const int index = real->indexOfProperty(property.name());
        QVERIFY2(index >= 0, qPrintable(realName + QStringLiteral(" lacks property ") + property.name()));
        const QMetaProperty realProperty = real->property(index);
        // Pointer types are left out of the type comparison, because the stub's pointer properties
        // name the QmlStubs classes while the real ones name the program's classes.
        if (!QByteArray(property.typeName()).endsWith('*'))
            QCOMPARE(QByteArray(realProperty.typeName()), QByteArray(property.typeName()));
        // Only properties in `written` must be writable on the real class. A read-only property
        // there would make the QML assignment fail.
        if (written.contains(name + QLatin1Char('.') + QLatin1String(property.name())))
            QVERIFY2(realProperty.isWritable(),
                qPrintable(realName + QStringLiteral(" does not let QML write ") + property.name()));
        // Without a NOTIFY signal or CONSTANT, QML bindings on the real property would never
        // update, and the engine warns about such bindings.
        QVERIFY2(realProperty.hasNotifySignal() || realProperty.isConstant(),
            qPrintable(realName + QStringLiteral(" has no change signal for ") + property.name()));
    }
    // The same rule for signals, slots and invokables: each of the stub's own methods must exist
    // in the real class with the same normalized signature and be public.
    for (int i = stub->methodOffset(); i < stub->methodCount(); ++i) {
        const QMetaMethod method = stub->method(i);
        const int index = real->indexOfMethod(method.methodSignature().constData());
        QVERIFY2(index >= 0, qPrintable(realName + QStringLiteral(" lacks ") + method.methodSignature()));
        QVERIFY(real->method(index).access() == QMetaMethod::Public);
    }
}

// The dispense and collect screens read the plates through Session::plate(key).
void TstQml::sessionOffersPlates()
{
    // Checks the real Session class directly, with no QML loaded.
    const QMetaObject& session = Session::staticMetaObject;
    QVERIFY(session.indexOfSignal("readingsChanged()") >= 0);
    const int plate = session.indexOfMethod("plate(QString)");
    QVERIFY2(plate >= 0, "Session offers no plate(QString): the dispense and collect screens show no plate");
    // The screens bind to the returned text, so a return type other than QString fails here.
    QCOMPARE(QByteArray(session.method(plate).typeName()), QByteArray("QString"));
}

void TstQml::mainWindow()
{
    QVERIFY(loadMain());
    // The window is 1024×600 at x = 0, with a window title and no frameless hint.
    QCOMPARE(m_window->width(), 1024);
    QCOMPARE(m_window->height(), 600);
    QCOMPARE(m_window->position().x(), 0);
    QCOMPARE(m_window->title(), QStringLiteral("ZELKTerminal"));
    QCOMPARE(m_window->flags() & Qt::FramelessWindowHint, Qt::WindowFlags());
    // The line that main.qml logs when it has loaded.
    QVERIFY(s_messages.contains(QStringLiteral("MAIN QML LOADED")));

    // Only the current screen shows, from the start.
    QVERIFY(screen(QStringLiteral("Busy")));
    // init() set the screen to Busy, so exactly that one file shows.
    QCOMPARE(screenFilesShown(), QStringList { QStringLiteral("screens/Busy.qml") });
}

void TstQml::screenListsAgree()
{
    // A screen is named in the rules that choose it, in the main window's screen list and, by its
    // file, in the resources: a name or a file missing from one of them shows an empty window.
    QVERIFY(loadMain());
    // Maps each screen name to its file from both window lists. A map also puts the keys in sorted
    // order for the comparison below.
    QMap<QString, QString> files;
    for (const char* list : { "driverScreens", "maintenanceScreens" }) {
        const QVariant value = m_window->property(list);
        // A QML `var` property that holds a JavaScript object reaches C++ as a QJSValue, and other
        // forms as a QVariantMap. Both are turned into a map.
        const QVariantMap screens = value.userType() == qMetaTypeId<QJSValue>()
            ? value.value<QJSValue>().toVariant().toMap()
            : value.toMap();
        QVERIFY2(!screens.isEmpty(), list);
        for (auto it = screens.cbegin(); it != screens.cend(); ++it) {
            // A name in both lists, or twice in one, fails here.
            QVERIFY2(!files.contains(it.key()), qPrintable(it.key() + QStringLiteral(" listed twice")));
            files.insert(it.key(), it.value().toString());
        }
    }

    // Sorted like the map keys, so the two lists compare element by element and the message shows
    // them side by side.
    QStringList ruled = ScreenRules::screens();
    ruled.sort();
    QVERIFY2(files.keys() == ruled,
        qPrintable(QStringLiteral("window: %1\nrules:  %2").arg(files.keys().join(' '), ruled.join(' '))));
    // ScreenRules::OutOfService must not appear in the window's lists.
    QVERIFY(!files.contains(ScreenRules::OutOfService));

    // Every file named in the lists must exist in the resources, or that screen would show
    // nothing.
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY2(QFile::exists(QStringLiteral(":/qml/") + it.value()),
            qPrintable(it.key() + QStringLiteral(": no resource ") + it.value()));

    // Every screen file carried is one of them, but the screen saver, which its settings keep.
    QDirIterator carried(QStringLiteral(":/qml/screens"), { QStringLiteral("*.qml") }, QDir::Files);
    while (carried.hasNext()) {
        // The ":/qml/" prefix is cut off to match the form of the map values, for example
        // "screens/Busy.qml".
        const QString file = carried.next().mid(int(qstrlen(":/qml/")));
        if (file != QLatin1String("screens/ScreenSaver.qml"))
            QVERIFY2(
                files.values().contains(file), qPrintable(file + QStringLiteral(" is named by no screen")));
    }
}

void TstQml::showsOnlyTheCurrentScreen_data()
{
    // "header" says whether the header and the clock show on that screen. Settings hides them, and
    // an unknown name leaves them shown.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("header");
    QTest::newRow("Busy") << "Busy"
                          << "screens/Busy.qml" << true;
    QTest::newRow("CollectScreen") << "CollectScreen"
                                   << "screens/CollectScreen.qml" << true;
    QTest::newRow("DispenseScreen") << "DispenseScreen"
                                    << "screens/DispenseScreen.qml" << true;
    QTest::newRow("ErrorScreen") << "ErrorScreen"
                                 << "screens/ErrorScreen.qml" << true;
    QTest::newRow("InitPage") << "InitPage"
                              << "screens/InitPage.qml" << true;
    // Login's file is under screens/settings/, so the test treats it as a maintenance page that is
    // rebuilt each time it is shown.
    QTest::newRow("Login") << "Login"
                           << "screens/settings/Login.qml" << true;
    QTest::newRow("OutOfOrder") << "OutOfOrder"
                                << "screens/OutOfOrder.qml" << true;
    QTest::newRow("Settings") << "Settings"
                              << "screens/settings/Main.qml" << false;
    QTest::newRow("Success") << "Success"
                             << "screens/Success.qml" << true;
    // An empty file means no screen at all.
    QTest::newRow("unknown name") << "Nowhere"
                                  << "" << true;
}

void TstQml::showsOnlyTheCurrentScreen()
{
    QFETCH(QString, name);
    QFETCH(QString, file);
    QFETCH(bool, header);
    // "none" names no screen, so the window starts with nothing shown.
    m_manager->setScreen(QStringLiteral("none"));
    QVERIFY(loadMain());
    QCOMPARE(screenFilesShown(), QStringList());

    // Shown from nothing, from another screen, and again after it was left: a driver's screen is
    // the same one again, a maintenance page starts afresh.
    const QString other = name == QLatin1String("Busy") ? QStringLiteral("Success") : QStringLiteral("Busy");
    const bool maintenance = file.startsWith(QLatin1String("screens/settings/"));
    // A QPointer, because a maintenance page left is deleted. The comparison then sees null
    // instead of a freed address.
    QPointer<QQuickItem> first;
    for (const QString& before : { QStringLiteral("none"), other }) {
        // Pass 1 comes from nothing ("none"). Pass 2 comes from `other`, after `name` has been
        // left once.
        m_manager->setScreen(before);
        m_manager->setScreen(name);
        // The QML logs this line on each change of screen, including to an unknown name.
        QVERIFY(s_messages.contains(QStringLiteral("[QML] Screen changed : ") + name));
        QCOMPARE(screenFilesShown(), file.isEmpty() ? QStringList() : QStringList { file });
        QQuickItem* shown = screen(name);
        QCOMPARE(shown != nullptr, !file.isEmpty());
        if (shown) {
            QVERIFY(shown->isVisible());
            // The screen fills its parent and spans the whole window width.
            QCOMPARE(shown->size(), shown->parentItem()->size());
            QCOMPARE(shown->width(), qreal(m_window->width()));
            if (before == other)
                QCOMPARE(shown == first.data(), !maintenance);
            first = shown;
        }
        QCOMPARE(findItem(m_window->contentItem(), QStringLiteral("header"))->isVisible(), header);
        QCOMPARE(findItem(m_window->contentItem(), QStringLiteral("clock"))->isVisible(), header);
    }

    // The same name again (a time-out restarted) keeps the screen as it is.
    QPointer<QQuickItem> kept = screen(name);
    // Emits the change signal without changing the name, as a restarted time-out does.
    emit m_manager->screenChanged();
    QCOMPARE(screenFilesShown(), file.isEmpty() ? QStringList() : QStringList { file });
    // Same object as before, so nothing was rebuilt. For the unknown name both sides are null.
    QCOMPARE(screen(name), kept.data());
}

void TstQml::messageScreensShowTheirTexts()
{
    // Set before loading, so the screens' first bindings already read these values.
    m_manager->setProperty("message", QStringLiteral("Please wait"));
    m_terminal->setProperty("reason", QStringLiteral("Missing Device id"));
    m_terminal->setProperty("serialNum", QStringLiteral("ZT-0042"));
    m_network->ethernet()->ipv4()->setAddress(QStringLiteral("10.1.2.3"));
    m_network->ethernet()->ipv4()->setMask(QStringLiteral("255.255.0.0"));
    m_network->ethernet()->ipv4()->setGateway(QStringLiteral("10.1.0.1"));
    QVERIFY(loadMain());

    QVERIFY(visibleTexts(screen("Busy")).contains(QStringLiteral("Please wait")));
    QPointer<QQuickItem> spinner = findItem(screen("Busy"), QStringLiteral("spinner"));
    // A QPointer, because the test reads the spinner again after leaving Busy.
    QVERIFY(spinner && spinner->property("running").toBool());

    showScreen(QStringLiteral("Success"));
    // The spinner belongs to Busy alone.
    QVERIFY(!findItem(screen("Success"), QStringLiteral("spinner")));
    // A hidden spinner does not turn.
    QVERIFY(spinner && !spinner->property("running").toBool());
    QVERIFY(visibleTexts(screen("Success")).contains(QStringLiteral("Please wait")));
    m_manager->setProperty("message", QStringLiteral("Thank you"));
    QVERIFY(visibleTexts(screen("Success")).contains(QStringLiteral("Thank you")));

    m_manager->setProperty("message", QStringLiteral("Card write failed"));
    showScreen(QStringLiteral("ErrorScreen"));
    const QStringList error = visibleTexts(screen("ErrorScreen"));
    // The error screen's fixed title plus the manager's message as detail.
    QVERIFY(error.contains(QStringLiteral("Transaction error")));
    QVERIFY(error.contains(QStringLiteral("Card write failed")));

    showScreen(QStringLiteral("OutOfOrder"));
    const QStringList outOfOrder = visibleTexts(screen("OutOfOrder"));
    QVERIFY(outOfOrder.contains(QStringLiteral("Out-of-order")));
    QVERIFY(outOfOrder.contains(QStringLiteral("Missing Device id")));
    // OutOfOrder shows the terminal's reason. The message set for the error screen must not leak
    // onto it.
    QVERIFY2(!outOfOrder.contains(QStringLiteral("Card write failed")), "shows the reason, not the message");

    showScreen(QStringLiteral("InitPage"));
    const QStringList init = visibleTexts(screen("InitPage"));
    // InitPage shows the serial number and the Ethernet IPv4 address, mask and gateway, each next
    // to its label.
    for (const char* text : { "Not Registered", "Device S/N", "ZT-0042", "IP Address", "10.1.2.3",
             "Subnet Mask", "255.255.0.0", "Gateway", "10.1.0.1" })
        QVERIFY2(init.contains(QString::fromUtf8(text)), text);
    // A later change of address reaches the shown page without switching screens.
    m_network->ethernet()->ipv4()->setAddress(QStringLiteral("10.9.9.9"));
    QVERIFY(visibleTexts(screen("InitPage")).contains(QStringLiteral("10.9.9.9")));
}

void TstQml::spinnerTurnsOneDrawing()
{
    QVERIFY(loadMain());
    QQuickItem* spinner = findItem(screen(QStringLiteral("Busy")), QStringLiteral("spinner"));
    QVERIFY(spinner);
    // The ring is the spinner's first child item; value(0) gives null if there is none.
    QQuickItem* ring = spinner->childItems().value(0);
    QVERIFY(ring);

    // It turns by whole dots while shown.
    const int dots = spinner->property("dots").toInt();
    QVERIFY(dots > 0);
    // The first change of rotation shows that the animation runs while the spinner is shown.
    const qreal start = ring->rotation();
    QTRY_VERIFY_WITH_TIMEOUT(ring->rotation() != start, TestTime::signal());
    // One step is 360 / dots degrees. Example: 12 dots give 30°, so a rotation of 90° leaves fmod
    // 0. Any value between whole steps fails.
    const qreal perDot = 360.0 / dots;
    QCOMPARE(std::fmod(ring->rotation(), perDot), 0.0);

    // The dots are drawn once into one layer, which the turn moves as a whole: turning them one by
    // one redrew each of them at every step.
    QQuickItem* drawing = nullptr;
    for (QQuickItem* child : ring->childItems()) {
        auto* layer = qvariant_cast<QObject*>(child->property("layer"));
        if (layer && layer->property("enabled").toBool()) {
            QVERIFY2(!drawing, "more than one layer");
            drawing = child;
        }
    }
    QVERIFY(drawing);
    // The drawing itself never turns; the ring around it does.
    QCOMPARE(drawing->rotation(), 0.0);
    int dotsDrawn = 0;
    for (QQuickItem* dot : drawing->childItems())
        dotsDrawn += dot->inherits("QQuickRectangle") ? 1 : 0;
    // Every dot is a Rectangle that is a direct child of the layered drawing, one per dot.
    QCOMPARE(dotsDrawn, dots);
}

void TstQml::iconsInTheirColours_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QColor>("colour");
    // The colour each screen's icon must show in.
    QTest::newRow("Success") << "Success" << QColor("#41b987");
    QTest::newRow("ErrorScreen") << "ErrorScreen" << QColor("#db4a37");
    QTest::newRow("OutOfOrder") << "OutOfOrder" << QColor("#db4a37");
    QTest::newRow("DispenseScreen") << "DispenseScreen" << QColor("#112D63");
}

// The icons are black shapes; on the screen they are drawn in the screen's colour alone.
void TstQml::iconsInTheirColours()
{
    QFETCH(QString, name);
    QFETCH(QColor, colour);
    QVERIFY(loadMain());
    showScreen(name);
    // Each of these screens has an item named "icon".
    QQuickItem* icon = findItem(screen(name), QStringLiteral("icon"));
    QVERIFY(icon);
    QTRY_COMPARE_WITH_TIMEOUT(icon->property("status").toInt(), 1, TestTime::signal()); // Image.Ready
    const QRectF area = icon->mapRectToScene(QRectF(0, 0, icon->width(), icon->height()));
    // The icon must be at least 90 logical pixels wide, so the pixel counts below have enough to
    // work on.
    QVERIFY(area.width() >= 90);

    // Converted to one format, so that pixelColor compares like with like.
    const QImage shot = m_window->grabWindow().convertToFormat(QImage::Format_RGB32);
    // The scene rectangle is scaled by the image's device pixel ratio. Example: a 100×100 area at
    // ratio 2 covers 200×200 image pixels. The result is clipped to the image, so no pixel outside
    // it is read.
    const QRect pixels
        = QRectF(area.topLeft() * shot.devicePixelRatio(), area.size() * shot.devicePixelRatio())
              .toAlignedRect()
              .intersected(shot.rect());
    int inColour = 0;
    int foreign = 0;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            const QColor pixel = shot.pixelColor(x, y);
            // Only exact matches count as "in colour". Blended edge pixels fall into neither
            // count.
            if (pixel == colour)
                ++inColour;
            // Edges blend the colour into the white page; anything darker than the colour is not it.
            else if (pixel.lightness() < colour.lightness() - 8)
                ++foreign;
        }
    }
    // More than 100 exact pixels, so an icon that did not draw in the colour cannot pass on a few
    // stray pixels.
    QVERIFY2(inColour > 100, qPrintable(QString::number(inColour)));
    QCOMPARE(foreign, 0);
}

void TstQml::plateFollowsTheSession_data()
{
    QTest::addColumn<QString>("name");
    // The plate shown after the seed readings, then the one shown after a camera cycle, then the
    // screen's caption and prompt.
    QTest::addColumn<QString>("seedPlate");
    QTest::addColumn<QString>("cameraPlate");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("prompt");
    // Seed readings under "Front" and "Rear"; after a camera cycle under "alpr1" and "alpr2".
    QTest::newRow("DispenseScreen") << "DispenseScreen"
                                    << "ABC-1234"
                                    << "KLM-1111"
                                    << "Front License Plate"
                                    << "Press button to issue card";
    QTest::newRow("CollectScreen") << "CollectScreen"
                                   << "XYZ-9876"
                                   << "NOP-2222"
                                   << "Rear License Plate"
                                   << "Insert your card";
}

void TstQml::plateFollowsTheSession()
{
    QFETCH(QString, name);
    QFETCH(QString, seedPlate);
    QFETCH(QString, cameraPlate);
    QFETCH(QString, caption);
    QFETCH(QString, prompt);
    // The session belongs to the terminal stub and is taken before loading, so the screen binds to
    // this same object.
    QmlStubs::Session* session = m_terminal->session();
    QVERIFY(loadMain());
    showScreen(name);
    QQuickItem* plate = findItem(screen(name), QStringLiteral("plateText"));
    QVERIFY(plate);
    // No reading yet, so the plate text is empty while the caption and the prompt show.
    QCOMPARE(plate->property("text").toString(), QString());
    const QStringList texts = visibleTexts(screen(name));
    QVERIFY(texts.contains(caption));
    QVERIFY(texts.contains(prompt));

    // Seed readings. DispenseScreen shows "Front" and CollectScreen shows "Rear", as the data rows
    // expect.
    session->setPlates({ { "Front", "ABC-1234" }, { "Rear", "XYZ-9876" } });
    QCOMPARE(plate->property("text").toString(), seedPlate);

    // After a camera cycle the readings are filed under the cameras' names.
    session->setPlates({ { "alpr1", "KLM-1111" }, { "alpr2", "NOP-2222" }, { "ccr1", "" } });
    QCOMPARE(plate->property("text").toString(), cameraPlate);

    // A screen made while the session already holds a plate shows it at once.
    showScreen(QStringLiteral("Busy"));
    // Leaving and coming back, then finding the plate again, checks the value the screen holds on
    // return, not a stale pointer.
    showScreen(name);
    plate = findItem(screen(name), QStringLiteral("plateText"));
    QVERIFY(plate);
    QCOMPARE(plate->property("text").toString(), cameraPlate);

    // Empty seed readings replace the camera ones, so the text becomes empty.
    session->setPlates({ { "Front", "" }, { "Rear", "" } });
    QCOMPARE(plate->property("text").toString(), QString());
}

void TstQml::plateShownAsOneLineOfText_data()
{
    QTest::addColumn<QString>("plate");
    // Whatever a camera posts as its plate: shown as the characters it sent, on the plate's line.
    QTest::newRow("link") << R"(<a href="x">KLM-1111</a>)";
    QTest::newRow("markup line breaks") << "KLM<br>1111<br>2222";
    QTest::newRow("line breaks") << "KLM\n1111\n2222";
    QTest::newRow("long") << QStringLiteral("KLM 1111 ").repeated(20000);
}

void TstQml::plateShownAsOneLineOfText()
{
    QFETCH(QString, plate);
    QVERIFY(loadMain());
    const QString name = QStringLiteral("DispenseScreen");
    showScreen(name);
    QQuickItem* box = findItem(screen(name), QStringLiteral("plateText"));
    QVERIFY(box);
    // The plate's box exposes its inner Text item as "label", and the text is checked on that
    // item.
    auto* label = box->property("label").value<QQuickItem*>();
    QVERIFY(label);

    m_terminal->session()->setPlates({ { "alpr1", plate } });
    // The text is kept exactly as sent, not stripped or escaped.
    QCOMPARE(label->property("text").toString(), plate);
    // One line even for "\n" and "<br>", so neither markup nor line breaks split the plate.
    QCOMPARE(label->property("lineCount").toInt(), 1);
    // The laid-out text must fit within the box's height, even for the 180000-character row.
    QVERIFY(label->property("contentHeight").toReal() <= box->height());
    // Centred: the middle of the item is on the text.
    QString link;
    QVERIFY(QMetaObject::invokeMethod(label, "linkAt", Q_RETURN_ARG(QString, link),
        Q_ARG(qreal, label->width() / 2), Q_ARG(qreal, label->height() / 2)));
    // An empty result from linkAt at the centre means the markup was not turned into a link.
    QCOMPARE(link, QString());
}

void TstQml::messagesShownAsBoundedText_data()
{
    QTest::addColumn<QString>("screenName");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("text");
    // A link with a markup break, and a 27 × 5000 = 135000-character text.
    const QString link = R"(<a href="x">Jam</a><br>Reader)";
    const QString longText = QStringLiteral("Card jammed in the reader. ").repeated(5000);
    // Error texts come from the device services, reasons from the devices and the back office.
    for (const auto& [screenName, item] : { std::pair<QString, QString> { "ErrorScreen", "detailText" },
             { "OutOfOrder", "detailText" }, { "Busy", "messageText" } }) {
        // addRow builds row names such as "ErrorScreen link".
        QTest::addRow("%s link", qPrintable(screenName)) << screenName << item << link;
        QTest::addRow("%s long", qPrintable(screenName)) << screenName << item << longText;
    }
}

void TstQml::messagesShownAsBoundedText()
{
    QFETCH(QString, screenName);
    QFETCH(QString, item);
    QFETCH(QString, text);
    // Both sources get the same text, so the check holds whichever one the screen reads.
    m_manager->setProperty("message", text);
    m_terminal->setProperty("reason", text);
    QVERIFY(loadMain());
    showScreen(screenName);
    QQuickItem* box = findItem(screen(screenName), item);
    QVERIFY(box);
    auto* label = box->property("label").value<QQuickItem*>();
    QVERIFY(label);

    QCOMPARE(label->property("text").toString(), text);
    // The box caps the number of lines, and the label must stay within that cap even for the very
    // long text.
    QVERIFY(label->property("lineCount").toInt() <= box->property("maximumLineCount").toInt());
    QString found;
    QVERIFY(QMetaObject::invokeMethod(label, "linkAt", Q_RETURN_ARG(QString, found),
        Q_ARG(qreal, label->width() / 2), Q_ARG(qreal, label->height() / 2)));
    QCOMPARE(found, QString());
    // Shown as the characters sent.
    if (text.startsWith(QLatin1Char('<')))
        QCOMPARE(label->property("lineCount").toInt(), 1);
}

void TstQml::textRightOnTheFirstFrame_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("item");
    // "plate" says the text is a plate reading, otherwise it is the manager's message. "other" is
    // a screen that shows the same text, and "textFirst" says the text changes before the screen
    // does.
    QTest::addColumn<bool>("plate");
    QTest::addColumn<QString>("other");
    QTest::addColumn<bool>("textFirst");
    // A screen is shown together with its text: the message with a transaction's step, a new
    // reading with the idle screen. The other screen shows the text before.
    const std::tuple<const char*, const char*, bool, const char*> screens[] {
        { "Busy", "messageText", false, "Success" },
        { "Success", "messageText", false, "Busy" },
        { "ErrorScreen", "detailText", false, "Busy" },
        { "DispenseScreen", "plateText", true, "CollectScreen" },
        { "CollectScreen", "plateText", true, "DispenseScreen" },
    };
    // Each screen is run in both orders, text first and screen first, giving 10 rows in all.
    for (const auto& [name, item, plate, other] : screens) {
        QTest::addRow("%s, text first", name) << name << item << plate << other << true;
        QTest::addRow("%s, screen first", name) << name << item << plate << other << false;
    }
}

// The frame that first shows a screen shows its text of the moment: neither an empty one nor the
// one it showed when last shown or that the screen before showed.
void TstQml::textRightOnTheFirstFrame()
{
    QFETCH(QString, name);
    QFETCH(QString, item);
    QFETCH(bool, plate);
    QFETCH(QString, other);
    QFETCH(bool, textFirst);
    // OutOfOrder shows neither the message nor a plate, so it serves as a screen without the text.
    const QString neutral = QStringLiteral("OutOfOrder");
    m_manager->setScreen(neutral);
    QVERIFY(loadMain());

    int frames = 0;
    bool capture = false;
    QStringList shownTexts;
    QString labelText;
    int lineCount = -1;
    // afterSynchronizing may be emitted on the render thread. The direct connection runs the
    // lambda there while the GUI thread is blocked for the sync, so it reads the items as they go
    // into that frame.
    const QMetaObject::Connection frameHook = connect(
        m_window, &QQuickWindow::afterSynchronizing, this,
        [&] {
            // Every frame is counted. The counter lets the test wait for at least one frame after
            // a screen change.
            ++frames;
            if (!capture)
                return;
            // What is synchronized now is what this frame draws.
            capture = false;
            shownTexts = visibleTexts(m_window->contentItem());
            QQuickItem* box = findItem(screen(name), item);
            auto* label = box ? box->property("label").value<QQuickItem*>() : nullptr;
            // "<no label>" marks a missing box or label, so the comparison with the new text fails
            // with a readable value.
            labelText = label ? label->property("text").toString() : QStringLiteral("<no label>");
            lineCount = label ? label->property("lineCount").toInt() : -1;
        },
        Qt::DirectConnection);
    // The hook reads this function's variables: it goes with them, whatever way the test ends.
    const auto unhook = qScopeGuard([&frameHook] { QObject::disconnect(frameHook); });
    // Plates are set under both "Front" and "Rear", so either plate screen shows the text.
    auto setText = [&](const QString& text) {
        if (plate)
            m_terminal->session()->setPlates({ { "Front", text }, { "Rear", text } });
        else
            m_manager->setProperty("message", text);
    };

    // Shown for the first time, again after a screen without the text, and after one with it.
    int round = 0;
    // Round 1 (empty `from`) stays on the neutral screen, on which `name` has not yet been shown.
    // Round 2 comes from the neutral screen after `name` was left, round 3 from `other`.
    for (const QString& from : { QString(), neutral, other }) {
        ++round;
        // Each round uses its own old and new text. Example: round 2 sets "OLD-2", then expects
        // "NEW-2" and not "OLD-2".
        const QString before = QStringLiteral("OLD-%1").arg(round);
        const QString now = QStringLiteral("NEW-%1").arg(round);
        setText(before);
        if (!from.isEmpty()) {
            const int framesBefore = frames;
            m_manager->setScreen(from);
            // Waits for a frame drawn after the switch, so the frame captured later is the one
            // that shows `name`.
            QTRY_VERIFY_WITH_TIMEOUT(frames > framesBefore, TestTime::signal());
        }
        // The old text is on screen only when coming from `other`, which shows the same text.
        QCOMPARE(visibleTexts(m_window->contentItem()).contains(before), from == other);

        // Set before the switch, so the first frame after it is the one captured.
        capture = true;
        if (textFirst) {
            setText(now);
            m_manager->setScreen(name);
        } else {
            m_manager->setScreen(name);
            setText(now);
        }
        // Ends when the hook has recorded a frame, then checks what that frame showed.
        QTRY_VERIFY_WITH_TIMEOUT(!capture, TestTime::signal());
        QCOMPARE(labelText, now);
        QVERIFY(lineCount >= 1);
        QVERIFY2(shownTexts.contains(now), qPrintable(shownTexts.join(QLatin1Char('|'))));
        QVERIFY2(!shownTexts.contains(before), qPrintable(shownTexts.join(QLatin1Char('|'))));
    }
}

// A message or a reading that a screen would show lays out no text of the screens not shown.
void TstQml::hiddenScreensKeepTheirTexts()
{
    // Starts on CollectScreen, so the four screens below are held but hidden.
    m_manager->setScreen(QStringLiteral("CollectScreen"));
    QVERIFY(loadMain());
    const std::pair<const char*, const char*> hidden[] { { "Busy", "messageText" },
        { "Success", "messageText" }, { "ErrorScreen", "detailText" }, { "DispenseScreen", "plateText" } };
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (const auto& [name, item] : hidden) {
        auto* held = findItem(m_window->contentItem(), QStringLiteral("screen_") + QLatin1String(name));
        QVERIFY(held);
        QVERIFY(!held->isVisible());
        // The screen's root item comes from the holder's "item" property, and the text box is
        // looked up inside it.
        QQuickItem* box = findItem(qvariant_cast<QQuickItem*>(held->property("item")), QLatin1String(item));
        QVERIFY2(box, name);
        auto* label = box->property("label").value<QQuickItem*>();
        QVERIFY(label);
        // The old-style SIGNAL string is used because the label's type is only known at run time.
        spies.push_back(std::make_unique<QSignalSpy>(label, SIGNAL(textChanged(QString))));
    }
    QQuickItem* shownPlate = findItem(screen(QStringLiteral("CollectScreen")), QStringLiteral("plateText"));
    QVERIFY(shownPlate);

    for (int vehicle = 0; vehicle < 3; ++vehicle) {
        // Vehicle 0..2 gives "XYZ-1000" to "XYZ-1002".
        const QString number = QStringLiteral("XYZ-%1").arg(1000 + vehicle);
        m_terminal->session()->setPlates({ { "Front", number }, { "Rear", number } });
        // Two messages per vehicle, as in a transaction's steps. None of them may lay out text on
        // the hidden Busy or Success screens.
        m_manager->setProperty("message", QStringLiteral("Please wait %1").arg(vehicle));
        m_manager->setProperty("message", QStringLiteral("Thank you %1").arg(vehicle));
        // The screen shown follows.
        QCOMPARE(shownPlate->property("text").toString(), number);
    }
    // No hidden label's text changed during the three vehicles.
    for (std::size_t i = 0; i < spies.size(); ++i)
        QVERIFY2(spies[i]->isEmpty(), hidden[i].first);

    // Shown again, each shows the texts of the moment.
    showScreen(QStringLiteral("Success"));
    // The last message set was "Thank you 2" (vehicle 2).
    QVERIFY(visibleTexts(screen(QStringLiteral("Success"))).contains(QStringLiteral("Thank you 2")));
    showScreen(QStringLiteral("DispenseScreen"));
    // The last plate set was "XYZ-1002".
    QCOMPARE(findItem(screen(QStringLiteral("DispenseScreen")), QStringLiteral("plateText"))
                 ->property("text")
                 .toString(),
        QStringLiteral("XYZ-1002"));
}

void TstQml::greekTranslation_data()
{
    // The translation context (the QML file's type), the English source and the expected Greek. An
    // empty expectation means no translation.
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("greek");
    QTest::newRow("1") << "CollectScreen"
                       << "Insert your card"
                       << "Εισάγετε την κάρτα σας";
    QTest::newRow("2") << "CollectScreen"
                       << "Rear License Plate"
                       << "Πίσω Πινακίδα Οχήματος";
    QTest::newRow("3") << "CustomPopup"
                       << "No"
                       << "Όχι";
    QTest::newRow("4") << "CustomPopup"
                       << "Yes"
                       << "Ναι";
    QTest::newRow("5") << "DispenseScreen"
                       << "Front License Plate"
                       << "Μπροστινή Πινακίδα Οχήματος";
    QTest::newRow("6") << "DispenseScreen"
                       << "Press button to issue card"
                       << "Πατήστε το κουμπί για έκδοση κάρτας";
    QTest::newRow("7") << "ErrorScreen"
                       << "Transaction error"
                       << "Παρουσιάστηκε Σφάλμα";
    QTest::newRow("8") << "InitPage"
                       << "Not Registered"
                       << "Μη καταχωρημένη συσκευή";
    QTest::newRow("9") << "Login"
                       << "LOGIN"
                       << "ΕΙΣΟΔΟΣ";
    QTest::newRow("10") << "Login"
                        << "Pin"
                        << "Κωδικός";
    QTest::newRow("11") << "OutOfOrder"
                        << "Out-of-order"
                        << "Προσωρινά Εκτός Λειτουργίας";
    // A text with no Greek entry translates to an empty string.
    QTest::newRow("untranslated text") << "InitPage"
                                       << "Device S/N"
                                       << "";
    // A source translated under one context gets nothing under another.
    QTest::newRow("other context") << "DispenseScreen"
                                   << "Insert your card"
                                   << "";
}

void TstQml::greekTranslation()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, greek);
    QTranslator translator;
    // Checks the .qm file directly, with no QML loaded.
    QVERIFY(translator.load(QStringLiteral(":/qml/translations/ZELKTerminalUI_el_GR.qm")));
    QCOMPARE(translator.translate(qPrintable(context), qPrintable(source)), greek);
}

void TstQml::languageSwitchReachesTheScreens()
{
    QVERIFY(loadMain());
    showScreen(QStringLiteral("DispenseScreen"));
    QQuickItem* prompt = findItem(screen("DispenseScreen"), QStringLiteral("promptText"));
    QCOMPARE(prompt->property("text").toString(), QStringLiteral("Press button to issue card"));

    QTranslator translator;
    QVERIFY(translator.load(QStringLiteral(":/qml/translations/ZELKTerminalUI_el_GR.qm")));
    // Installed before the language change, so the retranslation that setLanguage triggers finds
    // the Greek texts.
    QVERIFY(QCoreApplication::installTranslator(&translator));
    // A screen already shown changes its text in place, and the window's locale follows the
    // language.
    m_manager->setLanguage(QStringLiteral("el_GR"));
    QCOMPARE(prompt->property("text").toString(), QStringLiteral("Πατήστε το κουμπί για έκδοση κάρτας"));
    QCOMPARE(m_window->property("locale").value<QLocale>().name(), QStringLiteral("el_GR"));
    // A screen made after the switch comes in the language in force.
    showScreen(QStringLiteral("Login"));
    QQuickItem* pin = findItem(screen("Login"), QStringLiteral("pinText"));
    QCOMPARE(pin->property("text").toString(), QStringLiteral("Κωδικός"));

    // Removed before switching back, so that "en_US" brings back the English source texts.
    QVERIFY(QCoreApplication::removeTranslator(&translator));
    m_manager->setLanguage(QStringLiteral("en_US"));
    QCOMPARE(pin->property("text").toString(), QStringLiteral("Pin"));
    QCOMPARE(m_window->property("locale").value<QLocale>().name(), QStringLiteral("en_US"));
    showScreen(QStringLiteral("DispenseScreen"));
    prompt = findItem(screen("DispenseScreen"), QStringLiteral("promptText"));
    QCOMPARE(prompt->property("text").toString(), QStringLiteral("Press button to issue card"));
}

void TstQml::clockGesture_data()
{
    // How many clicks on the clock, and whether that must open maintenance.
    QTest::addColumn<int>("presses");
    QTest::addColumn<bool>("opens");
    QTest::newRow("two taps") << 2 << false;
    QTest::newRow("three taps") << 3 << true;
}

void TstQml::clockGesture()
{
    QFETCH(int, presses);
    QFETCH(bool, opens);
    QVERIFY(loadMain());
    QQuickItem* clock = findItem(m_window->contentItem(), QStringLiteral("clock"));
    QVERIFY(clock);
    // The clicks come in quick succession, within one press window.
    for (int i = 0; i < presses; ++i)
        click(clock);
    QCOMPARE(s_messages.count(QStringLiteral("[QML] Clock tapped.")), presses);
    // No call yet: the decision waits for the press window to close.
    QVERIFY(!QmlStubs::calls().contains(QStringLiteral("manager.setMaintenanceScreen")));
    // The verdict comes when the press window closes, and the count starts again.
    QTRY_COMPARE_WITH_TIMEOUT(clock->property("pressCount").toInt(), 0, TestTime::signal());
    // Two taps open nothing, and three make exactly one call.
    QCOMPARE(QmlStubs::calls().count(QStringLiteral("manager.setMaintenanceScreen")), opens ? 1 : 0);
}

void TstQml::clockLongPress()
{
    QVERIFY(loadMain());
    QQuickItem* clock = findItem(m_window->contentItem(), QStringLiteral("clock"));
    const QPoint centre = clock->mapToScene(QPointF(clock->width() / 2, clock->height() / 2)).toPoint();
    // Only a press, held until the call shows that the long press opened maintenance.
    QTest::mousePress(m_window, Qt::LeftButton, Qt::NoModifier, centre);
    QTRY_COMPARE_WITH_TIMEOUT(
        QmlStubs::calls().count(QStringLiteral("manager.setMaintenanceScreen")), 1, TestTime::signal());
    QTest::mouseRelease(m_window, Qt::LeftButton, Qt::NoModifier, centre);
    QTRY_COMPARE_WITH_TIMEOUT(clock->property("pressCount").toInt(), 0, TestTime::signal());
    // The release and the end of the press window add no second call.
    QCOMPARE(QmlStubs::calls().count(QStringLiteral("manager.setMaintenanceScreen")), 1);
}

void TstQml::clockWakesForTheNextMinute()
{
    QVERIFY(loadMain());
    // clockTick is a Timer, found with findObject since it is not an item.
    QObject* tick = findObject(m_window->contentItem(), QStringLiteral("clockTick"));
    QQuickItem* time = findItem(m_window->contentItem(), QStringLiteral("clockTime"));
    QVERIFY(tick && time);
    QVERIFY(tick->property("running").toBool());
    // The tick never sleeps longer than 10 s.
    QVERIFY(tick->property("interval").toInt() <= 10000);

    const QTime before = QTime::currentTime();
    // Emits the timer's triggered signal directly, as a wake-up would.
    QMetaObject::invokeMethod(tick, "triggered");
    const QTime after = QTime::currentTime();
    // Shown as it was then, whichever side of a minute the wake-up fell on.
    const QString shown = time->property("text").toString();
    QVERIFY2(
        shown == before.toString(QStringLiteral("hh:mm")) || shown == after.toString(QStringLiteral("hh:mm")),
        qPrintable(shown));
    QVERIFY(tick->property("running").toBool());
    const int interval = tick->property("interval").toInt();
    // Milliseconds left in the minute. Example: 12:00:55.300 gives 60000 − 55300 = 4700, so the
    // interval may be at most 4720 (20 ms slack).
    const int toNextMinute = 60000 - (before.second() * 1000 + before.msec());
    QVERIFY2(interval > 0 && interval <= 10000 && interval <= toNextMinute + 20,
        qPrintable(QString::number(interval)));
    // And not sooner than that.
    if (before.minute() == after.minute())
        QVERIFY2(interval >= qMin(10000, 60000 - (after.second() * 1000 + after.msec())),
            qPrintable(QString::number(interval)));
}

void TstQml::cursorFollowsSetting()
{
    QVERIFY(loadMain());
    QQuickItem* area = findItem(m_window->contentItem(), QStringLiteral("cursorArea"));
    QVERIFY(area);
    QCOMPARE(area->property("cursorShape").toInt(), int(Qt::ArrowCursor));
    // The area takes no mouse buttons, so it never steals clicks from the screens below it.
    QCOMPARE(area->property("acceptedButtons").toInt(), int(Qt::NoButton));
    m_manager->setShowCursor(false);
    // Follows the manager's showCursor, both ways.
    QCOMPARE(area->property("cursorShape").toInt(), int(Qt::BlankCursor));
    m_manager->setShowCursor(true);
    QCOMPARE(area->property("cursorShape").toInt(), int(Qt::ArrowCursor));
}

void TstQml::loginPad()
{
    QVERIFY(loadMain());
    showScreen(QStringLiteral("Login"));
    QQuickItem* login = screen(QStringLiteral("Login"));
    QQuickItem* pinText = findItem(login, QStringLiteral("pinText"));
    QQuickItem* loginButton = findItem(login, QStringLiteral("loginButton"));
    // Keys are named key_<label>, for example key_7, key_backspace and key_CLR.
    auto key = [&](const QString& name) { return findItem(login, QStringLiteral("key_") + name); };

    // "Pin" is what the field shows while nothing is typed, and the login button stays disabled
    // then.
    QCOMPARE(pinText->property("text").toString(), QStringLiteral("Pin"));
    QVERIFY(!loginButton->isEnabled());

    for (const char* digit : { "7", "3", "0", "9" })
        click(key(QString::fromLatin1(digit)));
    QCOMPARE(pinText->property("text").toString(), QStringLiteral("7309"));
    QVERIFY(loginButton->isEnabled());
    click(key(QStringLiteral("backspace")));
    click(key(QStringLiteral("5")));
    // Backspace removed the 9 and 5 took its place: "7309" → "730" → "7305".
    QCOMPARE(pinText->property("text").toString(), QStringLiteral("7305"));

    click(loginButton);
    // The stub records the request with the PIN typed, and exactly one is sent.
    QCOMPARE(QmlStubs::calls().filter(QStringLiteral("settingsLoginRequest")),
        QStringList { QStringLiteral("manager.settingsLoginRequest:7305") });

    click(key(QStringLiteral("CLR")));
    QCOMPARE(pinText->property("text").toString(), QStringLiteral("Pin"));
    QVERIFY(!loginButton->isEnabled());

    click(key(QStringLiteral("1")));
    click(key(QStringLiteral("backspace")));
    // Backspace on one digit empties the field, and another backspace on an empty field leaves
    // "Pin".
    QCOMPARE(pinText->property("text").toString(), QStringLiteral("Pin"));
    click(key(QStringLiteral("backspace")));
    QCOMPARE(pinText->property("text").toString(), QStringLiteral("Pin"));

    // Leaving the page forgets what was typed.
    click(key(QStringLiteral("4")));
    QCOMPARE(pinText->property("text").toString(), QStringLiteral("4"));
    showScreen(QStringLiteral("DispenseScreen"));
    showScreen(QStringLiteral("Login"));
    // Login is rebuilt after it is left, so the items are looked up again.
    login = screen(QStringLiteral("Login"));
    pinText = findItem(login, QStringLiteral("pinText"));
    QCOMPARE(pinText->property("text").toString(), QStringLiteral("Pin"));
    QVERIFY(!findItem(login, QStringLiteral("loginButton"))->isEnabled());
    // Leaving and coming back sent no second request.
    QCOMPARE(QmlStubs::calls().filter(QStringLiteral("settingsLoginRequest")).size(), 1);
}

void TstQml::loginAnswers()
{
    QVERIFY(loadMain());
    showScreen(QStringLiteral("Login"));
    QQuickItem* login = screen(QStringLiteral("Login"));
    QQuickItem* pinText = findItem(login, QStringLiteral("pinText"));
    QObject* shake = findObject(login, QStringLiteral("shake"));
    QObject* offset = findObject(login, QStringLiteral("shakeOffset"));
    QVERIFY(shake && offset);

    click(findItem(login, QStringLiteral("key_1")));
    // The spy starts after the digit click, so it counts only the shake's movements.
    QSignalSpy moves(offset, SIGNAL(xChanged()));
    // Denial clears the PIN and runs a shake animation that loops twice.
    emit m_manager->settingsAccessDenied();
    QCOMPARE(pinText->property("text").toString(), QStringLiteral("Pin"));
    QVERIFY(shake->property("running").toBool());
    QCOMPARE(shake->property("loops").toInt(), 2);
    // The QML logs the denial as a warning. It is removed here, or cleanup() would fail the test.
    QCOMPARE(takeWarnings(QStringLiteral("^\\[QML\\] Settings access denied$")), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!shake->property("running").toBool(), TestTime::signal());
    // More than two position changes show that the animation actually moved the offset.
    QVERIFY(moves.count() > 2);
    QCOMPARE(offset->property("x").toReal(), 0.0);
    // After the shake the offset is back at 0 and the screen is still Login.
    QCOMPARE(m_manager->screen(), QStringLiteral("Login"));

    emit m_manager->settingsAccessGranted();
    QVERIFY(s_messages.contains(QStringLiteral("[QML] Settings access granted")));
    // On access granted, the QML itself makes Settings the current screen through the manager.
    QCOMPARE(m_manager->screen(), QStringLiteral("Settings"));
}

void TstQml::loginLockedSaysToWait()
{
    QVERIFY(loadMain());
    showScreen(QStringLiteral("Login"));
    QQuickItem* login = screen(QStringLiteral("Login"));
    QQuickItem* lockText = findItem(login, QStringLiteral("lockText"));
    QQuickItem* loginButton = findItem(login, QStringLiteral("loginButton"));
    QVERIFY(lockText && loginButton);
    QVERIFY(!lockText->isVisible());

    // While the lock lasts, the lock text shows and asks the technician to wait.
    m_manager->setProperty("pinLocked", true);
    QVERIFY(lockText->isVisible());
    QCOMPARE(
        lockText->property("text").toString(), QStringLiteral("Too many wrong PINs. Please wait a minute."));
    // Digits can be typed, but nothing is sent while the lock lasts.
    click(findItem(login, QStringLiteral("key_7")));
    // A digit is typed but the button stays disabled, and clicking it sends no request.
    QVERIFY(!loginButton->isEnabled());
    click(loginButton);
    QVERIFY(QmlStubs::calls().filter(QStringLiteral("settingsLoginRequest")).isEmpty());

    m_manager->setProperty("pinLocked", false);
    QVERIFY(!lockText->isVisible());
    // Unlocking enables the button at once, because a digit is already typed.
    QVERIFY(loginButton->isEnabled());
}

void TstQml::settingsMenu()
{
    QVERIFY(loadMain());
    showScreen(QStringLiteral("Settings"));
    QQuickItem* settings = screen(QStringLiteral("Settings"));
    QQuickItem* stack = findItem(settings, QStringLiteral("settingsStack"));
    QQuickItem* title = findItem(settings, QStringLiteral("settingsTitle"));
    QQuickItem* back = findItem(settings, QStringLiteral("backButton"));
    QCOMPARE(title->property("text").toString(), QStringLiteral("Settings"));
    QVERIFY(!back->isVisible());

    // The title and hint of each menu row, in row order.
    const QStringList titles { "Validator", "Diagnostics", "Region", "Audio", "Display", "Network", "Update",
        "Event Log" };
    const QStringList hints { "Validator information and settings", "System health and diagnostic",
        "Date, time and languange settings", "Adjust audio volume", "Adjust display brightness and mode",
        "Configure Ethernet, WiFi and Modem", "Check for software and sytem updates",
        "Examine system events and alarms" };
    // Each row opens its page at depth 2 with its title in the header. The back button shows, and
    // pressing it returns to the menu at depth 1.
    for (int row = 0; row < titles.size(); ++row) {
        QQuickItem* rowItem = findItem(settings, QStringLiteral("menuRow_%1").arg(row));
        QVERIFY(rowItem);
        const QStringList texts = visibleTexts(rowItem);
        QVERIFY2(texts.contains(titles[row]) && texts.contains(hints[row]), qPrintable(texts.join('|')));

        click(rowItem);
        waitStackIdle();
        QCOMPARE(stack->property("depth").toInt(), 2);
        QCOMPARE(title->property("text").toString(), titles[row]);
        QVERIFY(back->isVisible());

        // One page at a time from the menu.
        QVariant opened;
        // openPage called while a page is open returns false and pushes nothing, so depth stays 2.
        // (row + 1) % 8 turns row 7 into row 0.
        QVERIFY(QMetaObject::invokeMethod(settings, "openPage", Q_RETURN_ARG(QVariant, opened),
            Q_ARG(QVariant, (row + 1) % titles.size())));
        QCOMPARE(opened.toBool(), false);
        QCOMPARE(stack->property("depth").toInt(), 2);

        click(back);
        waitStackIdle();
        QCOMPARE(stack->property("depth").toInt(), 1);
        QCOMPARE(title->property("text").toString(), QStringLiteral("Settings"));
    }
    // Leaving the Diagnostics page (row 1) during the loop stopped the diagnostics.
    QVERIFY(QmlStubs::calls().contains(QStringLiteral("diagnostics.stop")));

    // Leaving the menu ends it with its pages; shown again it starts at the list.
    click(findItem(settings, QStringLiteral("menuRow_5")));
    waitStackIdle();
    click(findItem(currentPage(), QStringLiteral("ethernetTab")));
    click(findItem(currentPage(), QStringLiteral("configureEthernetButton")));
    waitStackIdle();
    QCOMPARE(stack->property("depth").toInt(), 3);
    QPointer<QQuickItem> left = settings;
    showScreen(QStringLiteral("Busy"));
    QCOMPARE(screenFilesShown(), QStringList { QStringLiteral("screens/Busy.qml") });
    // Leaving Settings deletes it with all its pages, so the QPointer is null.
    QVERIFY(left.isNull());
    showScreen(QStringLiteral("Settings"));
    settings = screen(QStringLiteral("Settings"));
    stack = findItem(settings, QStringLiteral("settingsStack"));
    // Shown again, Settings starts at the menu, with no back button.
    QCOMPARE(stack->property("depth").toInt(), 1);
    QCOMPARE(findItem(settings, QStringLiteral("settingsTitle"))->property("text").toString(),
        QStringLiteral("Settings"));
    QVERIFY(!findItem(settings, QStringLiteral("backButton"))->isVisible());

    // Leaving it on the diagnostics page stops the diagnostics, once.
    click(menuRow(1));
    waitStackIdle();
    QCOMPARE(stack->property("depth").toInt(), 2);
    // Cleared so that only the stop caused by leaving is counted.
    QmlStubs::calls().clear();
    showScreen(QStringLiteral("DispenseScreen"));
    QCOMPARE(screenFilesShown(), QStringList { QStringLiteral("screens/DispenseScreen.qml") });
    // Exactly one diagnostics call, the stop, when Settings is left from the Diagnostics page.
    QCOMPARE(QmlStubs::calls().filter(QStringLiteral("diagnostics.")),
        QStringList { QStringLiteral("diagnostics.stop") });
}

void TstQml::settingsOptions_data()
{
    // The menu option's objectName and the request call it must lead to.
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("call");
    QTest::newRow("restart") << "optionRestart"
                             << "manager.exitRequest";
    QTest::newRow("reboot") << "optionReboot"
                            << "manager.rebootRequest";
    QTest::newRow("shutdown") << "optionShutdown"
                              << "manager.shutdownRequest";
}

void TstQml::settingsOptions()
{
    QFETCH(QString, option);
    QFETCH(QString, call);
    QVERIFY(loadMain());
    showScreen(QStringLiteral("Settings"));
    QQuickItem* settings = screen(QStringLiteral("Settings"));
    QObject* menu = findObject(settings, QStringLiteral("optionsMenu"));
    QObject* confirm = findObject(settings, QStringLiteral("confirmPopup"));

    // The four options of the menu and the labels they show.
    const QStringList options { "optionRestart", "optionReboot", "optionShutdown", "optionLogout" };
    const QStringList labels { "Restart Application", "Reboot", "Shutdown", "Logout" };
    for (int i = 0; i < options.size(); ++i)
        QCOMPARE(findObject(settings, options[i])->property("text").toString(), labels[i]);

    // "No" first: nothing happens; then "Yes": the request, once.
    for (const QString& answer : { QStringLiteral("popupNo"), QStringLiteral("popupYes") }) {
        click(findItem(settings, QStringLiteral("optionsButton")));
        QTRY_VERIFY_WITH_TIMEOUT(menu->property("opened").toBool(), TestTime::signal());
        click(findItem(settings, option));
        QTRY_VERIFY_WITH_TIMEOUT(confirm->property("opened").toBool(), TestTime::signal());
        QCOMPARE(confirm->property("text").toString(), QStringLiteral("Are you sure?"));
        // Nothing is requested before the answer, so the confirmation stands between the option
        // and the call.
        QVERIFY(QmlStubs::calls().filter(QStringLiteral("Request")).isEmpty());

        click(findItem(settings, answer));
        // Both popups close after an answer.
        QTRY_VERIFY_WITH_TIMEOUT(!confirm->property("visible").toBool(), TestTime::signal());
        QTRY_VERIFY_WITH_TIMEOUT(!menu->property("visible").toBool(), TestTime::signal());
    }
    // Over both rounds exactly one request was made, and it is the one for this option.
    QCOMPARE(QmlStubs::calls().filter(QStringLiteral("Request")), QStringList { call });
}

void TstQml::logoutAtOnce()
{
    QVERIFY(loadMain());
    showScreen(QStringLiteral("Settings"));
    QQuickItem* settings = screen(QStringLiteral("Settings"));
    QObject* menu = findObject(settings, QStringLiteral("optionsMenu"));
    click(findItem(settings, QStringLiteral("optionsButton")));
    QTRY_VERIFY_WITH_TIMEOUT(menu->property("opened").toBool(), TestTime::signal());
    // Logout sends its request at once, with no confirmation popup.
    click(findItem(settings, QStringLiteral("optionLogout")));
    QCOMPARE(QmlStubs::calls().filter(QStringLiteral("Request")),
        QStringList { QStringLiteral("manager.settingsLogoutRequest") });
    QVERIFY(!findObject(settings, QStringLiteral("confirmPopup"))->property("visible").toBool());
}

void TstQml::networkPage()
{
    m_network->setProperty("connectionState", QStringLiteral("Connected"));
    m_network->setProperty("connectivity", QStringLiteral("Limited"));
    m_network->setProperty("hostname", QStringLiteral("zelk-07"));
    // The page's values come from two objects: the primary connection and the Ethernet device.
    QmlStubs::Connection* primary = m_network->primaryConnection();
    primary->setProperty("type", QStringLiteral("802-3-ethernet"));
    primary->setProperty("interface", QStringLiteral("eth0"));
    primary->ipv4()->setAddress(QStringLiteral("10.0.0.7"));
    primary->ipv4()->setDns0(QStringLiteral("10.0.0.53"));
    primary->ipv4()->setDns1(QStringLiteral("10.0.0.54"));
    QmlStubs::Ethernet* ethernet = m_network->ethernet();
    ethernet->setProperty("state", QStringLiteral("Connecting"));
    ethernet->setProperty("mac", QStringLiteral("00:11:22:33:44:55"));
    ethernet->setProperty("reason", QStringLiteral("Carrier changed"));
    ethernet->ipv4()->setDns1(QStringLiteral("9.9.9.9"));

    QQuickItem* page = openSettingsPage(5);
    QVERIFY(page);
    // Both helpers return a marker, "<no row>" or an invalid colour, when no row has that title,
    // so the comparison fails with a clear value.
    auto value = [&](const QString& title) {
        QQuickItem* row = findRow(page, title);
        return row ? row->property("value").toString() : QStringLiteral("<no row>");
    };
    auto colour = [&](const QString& title) {
        QQuickItem* row = findRow(page, title);
        return row ? row->property("valueColor").value<QColor>() : QColor();
    };
    QCOMPARE(value(QStringLiteral("Connection State")), QStringLiteral("Connected"));
    // #41b987 is the colour the Success screen's icon must show, and #db4a37 that of the error
    // screens, in iconsInTheirColours.
    QCOMPARE(colour(QStringLiteral("Connection State")), QColor("#41b987"));
    QCOMPARE(colour(QStringLiteral("Connectivity")), QColor("#F0A020"));
    QCOMPARE(value(QStringLiteral("Hostname")), QStringLiteral("zelk-07"));
    QCOMPARE(value(QStringLiteral("Connection Type")), QStringLiteral("802-3-ethernet"));
    QCOMPARE(value(QStringLiteral("IPv4 DNS")), QStringLiteral("10.0.0.53"));
    QCOMPARE(value(QStringLiteral("IPv4 DNS#1")), QStringLiteral("9.9.9.9"));
    QCOMPARE(value(QStringLiteral("MAC")), QStringLiteral("00:11:22:33:44:55"));
    QCOMPARE(value(QStringLiteral("State Change Reason")), QStringLiteral("Carrier changed"));
    // Ethernet's "Connecting" state shows in the same colour as the "Limited" connectivity.
    QCOMPARE(colour(QStringLiteral("State")), QColor("#F0A020"));

    // Changes reach the open page without reopening it.
    m_network->setProperty("connectionState", QStringLiteral("Disconnected"));
    m_network->setProperty("connectivity", QStringLiteral("None"));
    ethernet->setProperty("state", QStringLiteral("Connected"));
    QCOMPARE(colour(QStringLiteral("Connection State")), QColor("#db4a37"));
    QCOMPARE(colour(QStringLiteral("Connectivity")), QColor("#db4a37"));
    QCOMPARE(colour(QStringLiteral("State")), QColor("#41b987"));
    m_network->setProperty("connectivity", QStringLiteral("Full"));
    QCOMPARE(colour(QStringLiteral("Connectivity")), QColor("#41b987"));
}

void TstQml::ipAddressValidity_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    // The empty text counts as valid. Required fields are checked for emptiness separately, as
    // ethernetSave shows.
    QTest::newRow("empty") << "" << true;
    QTest::newRow("plain") << "192.168.1.10" << true;
    QTest::newRow("zeros") << "0.0.0.0" << true;
    QTest::newRow("maximum") << "255.255.255.255" << true;
    QTest::newRow("part above 255") << "192.168.1.256" << false;
    // A part with a leading zero is refused, in any position.
    QTest::newRow("leading zero") << "192.168.01.1" << false;
    QTest::newRow("leading zero, last") << "10.0.0.01" << false;
    QTest::newRow("three parts") << "10.0.0" << false;
    QTest::newRow("five parts") << "10.0.0.1.2" << false;
    QTest::newRow("trailing dot") << "10.0.0.1." << false;
    QTest::newRow("letters") << "a.b.c.d" << false;
    // Blanks around the address are not trimmed away.
    QTest::newRow("blank around") << " 10.0.0.1" << false;
    QTest::newRow("joined digits") << "1234" << false;
}

void TstQml::ipAddressValidity()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    // A bare engine is enough, since only the script's function is called.
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // The inline component imports the script by its qrc URL and wraps its isValid in a function
    // that C++ can call.
    component.setData("import QtQml 2.15\nimport \"qrc:/qml/controls/IpAddress.js\" as IpAddress\n"
                      "QtObject { function check(text) { return IpAddress.isValid(text) } }",
        QUrl(QStringLiteral("qrc:/qml/controls/Check.qml")));
    std::unique_ptr<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));
    QVariant result;
    // Text is passed as a QVariant and the result comes back as a QVariant, which is how C++ calls
    // a QML function.
    QVERIFY(QMetaObject::invokeMethod(
        object.get(), "check", Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, text)));
    QCOMPARE(result.toBool(), valid);
}

void TstQml::ethernetSave_data()
{
    QTest::addColumn<QString>("mode");
    // One value for each of the five fields, in the order of the rows list in ethernetSave.
    QTest::addColumn<QStringList>("values"); // address, netmask, gateway, DNS #0, DNS #1
    QTest::addColumn<QString>("error");
    // In "auto" no field is checked, so even "x" as the gateway saves.
    QTest::newRow("auto skips the checks") << "auto" << QStringList { "", "", "x", "", "" } << "";
    QTest::newRow("manual, all set") << "manual"
                                     << QStringList { "192.168.1.10", "255.255.255.0", "192.168.1.1",
                                            "8.8.8.8", "8.8.4.4" }
                                     << "";
    // The gateway and both DNS fields may stay empty in "manual".
    QTest::newRow("manual, empty gateway")
        << "manual" << QStringList { "10.0.0.2", "255.0.0.0", "", "", "" } << "";
    // The address is empty and the netmask invalid, yet the empty address is reported. In the next
    // row the netmask is empty and the address invalid, yet the empty netmask is reported.
    // Emptiness of both required fields is checked before validity.
    QTest::newRow("empty address") << "manual" << QStringList { "", "bad", "", "", "" }
                                   << "IPv4 address cannot be empty in 'manual' mode";
    QTest::newRow("empty netmask") << "manual" << QStringList { "bad", "", "", "", "" }
                                   << "IPv4 netmask cannot be empty in 'manual' mode";
    QTest::newRow("address above 255")
        << "manual" << QStringList { "192.168.1.256", "255.255.255.0", "", "", "" }
        << "IPv4 address is not a valid IP address";
    QTest::newRow("address with leading zero")
        << "manual" << QStringList { "192.168.01.1", "255.255.255.0", "", "", "" }
        << "IPv4 address is not a valid IP address";
    QTest::newRow("bad netmask") << "manual" << QStringList { "10.0.0.2", "255.255.0", "", "", "" }
                                 << "IPv4 netmask is not a valid IP address";
    QTest::newRow("bad gateway") << "manual" << QStringList { "10.0.0.2", "255.0.0.0", "10.0.0", "", "" }
                                 << "IPv4 gateway is not a valid IP address";
    QTest::newRow("bad DNS #0") << "manual" << QStringList { "10.0.0.2", "255.0.0.0", "", "dns", "" }
                                << "IPv4 DNS #0 is not a valid IP address";
    // Five parts are too many, as in ipAddressValidity.
    QTest::newRow("bad DNS #1") << "manual" << QStringList { "10.0.0.2", "255.0.0.0", "", "", "1.1.1.1.1" }
                                << "IPv4 DNS #1 is not a valid IP address";
}

void TstQml::ethernetSave()
{
    QFETCH(QString, mode);
    QFETCH(QStringList, values);
    QFETCH(QString, error);

    // The stored configuration that the page shows and that a successful save writes to.
    IPv4* config = m_network->ethernet()->config();
    config->setAddress(QStringLiteral("172.16.0.5"));
    config->setMask(QStringLiteral("255.255.0.0"));
    QQuickItem* network = openSettingsPage(5);
    QVERIFY(network);
    click(findItem(network, QStringLiteral("ethernetTab")));
    click(findItem(network, QStringLiteral("configureEthernetButton")));
    waitStackIdle();
    QQuickItem* page = currentPage();
    // The configure page was pushed over the Network page.
    QVERIFY(page && page != network);

    const QStringList rows { "addressRow", "maskRow", "gatewayRow", "dns0Row", "dns1Row" };
    QQuickItem* address = findItem(page, QStringLiteral("addressRow"));
    QCOMPARE(address->property("text").toString(), QStringLiteral("172.16.0.5"));
    QCOMPARE(findItem(page, QStringLiteral("maskRow"))->property("text").toString(),
        QStringLiteral("255.255.0.0"));
    // The address field starts disabled, since the stub's method shows as "auto".
    QVERIFY(!address->isEnabled());

    QObject* modeBox = findObject(page, QStringLiteral("modeBox"));
    // Index 1 is "manual" and 0 is "auto". Activating the box writes the method to the Ethernet
    // object at once, before any save.
    QMetaObject::invokeMethod(modeBox, "activated", Q_ARG(int, mode == QLatin1String("manual") ? 1 : 0));
    QCOMPARE(m_network->ethernet()->method(), mode);
    // The fields can be edited only in "manual".
    QCOMPARE(address->isEnabled(), mode == QLatin1String("manual"));
    for (int i = 0; i < rows.size(); ++i)
        findItem(page, rows[i])->setProperty("text", values[i]);

    click(findItem(page, QStringLiteral("saveButton")));
    QObject* popup = findObject(page, QStringLiteral("errorPopup"));
    // On success: one save call, the configuration holds the five values, and the page returns to
    // Network.
    if (error.isEmpty()) {
        QCOMPARE(QmlStubs::calls().count(QStringLiteral("ethernet.save")), 1);
        QCOMPARE(config->address(), values[0]);
        QCOMPARE(config->mask(), values[1]);
        QCOMPARE(config->gateway(), values[2]);
        QCOMPARE(config->dns0(), values[3]);
        QCOMPARE(config->dns1(), values[4]);
        waitStackIdle();
        QCOMPARE(currentPage(), network);
    } else {
        // On failure: the popup shows the first error, nothing is saved, the stored address is
        // unchanged and the page stays.
        QTRY_VERIFY_WITH_TIMEOUT(popup->property("opened").toBool(), TestTime::signal());
        QCOMPARE(popup->property("text").toString(), error);
        QCOMPARE(QmlStubs::calls().count(QStringLiteral("ethernet.save")), 0);
        QCOMPARE(config->address(), QStringLiteral("172.16.0.5"));
        QCOMPARE(currentPage(), page);
    }
}

// A method the service has not sent, or one the page does not offer, shows as "auto"; saving
// without touching the box saves "auto", not the method the page never showed.
void TstQml::ethernetSavesTheModeShown_data()
{
    // The method the Ethernet object reports before the page opens.
    QTest::addColumn<QString>("reported");
    QTest::newRow("none yet") << "";
    QTest::newRow("not offered") << "disabled";
}

void TstQml::ethernetSavesTheModeShown()
{
    QFETCH(QString, reported);
    // Set before the page opens, so the box starts from this value.
    m_network->ethernet()->setMethod(reported);
    QQuickItem* network = openSettingsPage(5);
    QVERIFY(network);
    click(findItem(network, QStringLiteral("ethernetTab")));
    click(findItem(network, QStringLiteral("configureEthernetButton")));
    waitStackIdle();
    QQuickItem* page = currentPage();
    QVERIFY(page && page != network);
    QCOMPARE(findObject(page, QStringLiteral("modeBox"))->property("currentText").toString(),
        QStringLiteral("auto"));

    click(findItem(page, QStringLiteral("saveButton")));
    QCOMPARE(QmlStubs::calls().count(QStringLiteral("ethernet.save")), 1);
    // A save without touching the box writes "auto", the mode shown.
    QCOMPARE(m_network->ethernet()->method(), QStringLiteral("auto"));
}

void TstQml::regionPage()
{
    // The clock is reached through the terminal stub.
    QmlStubs::Clock* clock = m_terminal->clock();
    clock->setProperty("timezones", QStringList { "Europe/Athens", "Europe/Dublin", "UTC" });
    clock->setTimezone(QStringLiteral("UTC"));
    clock->setNtpServer(QStringLiteral("pool.ntp.org"));
    m_manager->setLanguage(QStringLiteral("el_GR"));
    // Cleared after the set-up calls, so only the calls the page makes are counted.
    QmlStubs::calls().clear();

    QQuickItem* page = openSettingsPage(2);
    QVERIFY(page);
    // Opening the page refreshes the clock exactly once.
    QCOMPARE(QmlStubs::calls().count(QStringLiteral("clock.refresh")), 1);

    QObject* localeBox = findObject(page, QStringLiteral("localeBox"));
    // The box starts on the manager's language, with its flag beside it.
    QCOMPARE(localeBox->property("currentText").toString(), QStringLiteral("el_GR"));
    QVERIFY(
        findObject(page, QStringLiteral("languageFlag"))->property("source").toString().endsWith("gr.png"));
    // Index 1 is "en_IE". The choice is written to the manager, and the flag changes.
    QMetaObject::invokeMethod(localeBox, "activated", Q_ARG(int, 1));
    QCOMPARE(m_manager->language(), QStringLiteral("en_IE"));
    QCOMPARE(localeBox->property("currentText").toString(), QStringLiteral("en_IE"));
    const QString flag = findObject(page, QStringLiteral("languageFlag"))->property("source").toString();
    QVERIFY(flag.endsWith("us.png"));
    // The flag's qrc URL becomes a resource path, for example "qrc:/a/b.png" → ":/a/b.png", and
    // that file must exist.
    QVERIFY(QFile::exists(QUrl(flag).path().prepend(QLatin1Char(':'))));

    QObject* zones = findObject(page, QStringLiteral("timezoneBox"));
    QCOMPARE(zones->property("currentText").toString(), QStringLiteral("UTC"));
    // Index 0 is the first zone in the list, "Europe/Athens".
    QMetaObject::invokeMethod(zones, "activated", Q_ARG(int, 0));
    QCOMPARE(clock->timezone(), QStringLiteral("Europe/Athens"));

    QObject* ntpSwitch = findObject(page, QStringLiteral("ntpActiveSwitch"));
    QVERIFY(!ntpSwitch->property("checked").toBool());
    // Clicking the unchecked switch turns NTP on in the clock.
    click(qobject_cast<QQuickItem*>(ntpSwitch));
    QVERIFY(clock->ntpEnabled());

    QObject* indicator = findObject(page, QStringLiteral("ntpSyncedIndicator"));
    QVERIFY(!indicator->property("active").toBool());
    // The indicator follows the clock's ntpSynced.
    clock->setProperty("ntpSynced", true);
    QVERIFY(indicator->property("active").toBool());

    click(findItem(page, QStringLiteral("ntpSyncButton")));
    // The sync button calls ntpSync once.
    QCOMPARE(QmlStubs::calls().count(QStringLiteral("clock.ntpSync")), 1);
}

// A setting the clock does not take (refused, or the host's command failed) shows the clock's
// own value again, not the one chosen.
void TstQml::regionShowsWhatTheClockHolds_data()
{
    QTest::addColumn<QString>("control");
    // hostFails makes the clock stub's host command fail. "keys" are typed on the virtual keyboard
    // into a text field, "property" is the control property read at the end, and "shown" is the
    // value it must hold then.
    QTest::addColumn<bool>("hostFails");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariant>("shown");
    // The text typed ("a b") is refused, though the host does not fail.
    QTest::newRow("NTP server refused")
        << "ntpServerField" << false << QStringList { "vkey_a", "vkey_space", "vkey_b", "vkey_enter" }
        << "text" << QVariant(QStringLiteral("pool.ntp.org"));
    QTest::newRow("NTP server not written")
        << "ntpServerField" << true << QStringList { "vkey_a", "vkey_enter" } << "text"
        << QVariant(QStringLiteral("pool.ntp.org"));
    QTest::newRow("time zone not set")
        << "timezoneBox" << true << QStringList() << "currentText" << QVariant(QStringLiteral("UTC"));
    QTest::newRow("NTP switch not set")
        << "ntpActiveSwitch" << true << QStringList() << "checked" << QVariant(false);
}

void TstQml::regionShowsWhatTheClockHolds()
{
    QFETCH(QString, control);
    QFETCH(bool, hostFails);
    QFETCH(QStringList, keys);
    QFETCH(QString, property);
    QFETCH(QVariant, shown);
    QmlStubs::Clock* clock = m_terminal->clock();
    clock->setProperty("timezones", QStringList { "Europe/Athens", "Europe/Dublin", "UTC" });
    clock->setTimezone(QStringLiteral("UTC"));
    clock->setNtpServer(QStringLiteral("pool.ntp.org"));
    // Set before the page opens, so every clock call the page makes sees it.
    clock->hostFails = hostFails;
    // Cleared so that the count of clock.set calls covers only the page's own write.
    QmlStubs::calls().clear();
    QQuickItem* page = openSettingsPage(2);
    QVERIFY(page);
    QQuickItem* settings = screen(QStringLiteral("Settings"));
    QQuickItem* panel = findItem(settings, QStringLiteral("inputPanel"));
    QQuickItem* item = findItem(page, control);
    QVERIFY(item);

    if (control == QLatin1String("timezoneBox")) {
        // As a choice from the list: the box moves to it, then reports it.
        item->setProperty("currentIndex", 0);
        QMetaObject::invokeMethod(item, "activated", Q_ARG(int, 0));
    } else if (control == QLatin1String("ntpActiveSwitch")) {
        click(item);
    } else {
        click(item);
        // Typing waits for focus and for the keyboard to slide fully in, its top at the settings
        // height minus its own height.
        QTRY_VERIFY_WITH_TIMEOUT(item->hasActiveFocus(), TestTime::signal());
        QTRY_COMPARE_WITH_TIMEOUT(panel->y(), settings->height() - panel->height(), TestTime::signal());
        // Selecting all makes the first key replace "pool.ntp.org".
        QMetaObject::invokeMethod(item, "selectAll");
        for (const QString& key : keys)
            click(findItem(panel, key));
    }
    // Exactly one write was attempted, and after it the control shows the clock's own value, not
    // the one chosen.
    QCOMPARE(QmlStubs::calls().filter(QStringLiteral("clock.set")).size(), 1);
    QCOMPARE(item->property(qPrintable(property)), shown);
}

void TstQml::keyboardEditsTheFocusedField()
{
    m_terminal->clock()->setNtpServer(QStringLiteral("ntp"));
    QmlStubs::calls().clear();
    QQuickItem* page = openSettingsPage(2);
    QVERIFY(page);
    QQuickItem* settings = screen(QStringLiteral("Settings"));
    QQuickItem* panel = findItem(settings, QStringLiteral("inputPanel"));
    QQuickItem* field = findItem(page, QStringLiteral("ntpServerField"));
    QVERIFY(panel && field);
    QVERIFY(!panel->property("active").toBool());
    // Hidden, the keyboard sits just below the settings screen, at y equal to its height.
    QCOMPARE(panel->y(), settings->height());

    click(field);
    QTRY_VERIFY_WITH_TIMEOUT(field->hasActiveFocus(), TestTime::signal());
    QVERIFY(panel->property("active").toBool());
    QTRY_COMPARE_WITH_TIMEOUT(panel->y(), settings->height() - panel->height(), TestTime::signal());
    // The page makes room: the field stays in view above the keyboard.
    QTRY_VERIFY_WITH_TIMEOUT(
        field->mapToItem(settings, QPointF(0, field->height())).y() <= panel->y(), TestTime::signal());
    // The field stays at least 70 px below the top of the settings screen.
    QVERIFY(field->mapToItem(settings, QPointF(0, 0)).y() >= 70);

    QMetaObject::invokeMethod(field, "selectAll");
    // Select-all, then "pool.x", backspace, then shift with n. Shift acts on the next key only,
    // giving "pool.N".
    for (const char* key : { "vkey_p", "vkey_o", "vkey_o", "vkey_l", "vkey_.", "vkey_x", "vkey_backspace",
             "vkey_shift", "vkey_n" })
        click(findItem(panel, QString::fromLatin1(key)));
    QCOMPARE(field->property("text").toString(), QStringLiteral("pool.N"));
    QVERIFY(field->hasActiveFocus());
    // Nothing is written while typing.
    QVERIFY(QmlStubs::calls().filter(QStringLiteral("setNtpServer")).isEmpty());

    click(findItem(panel, QStringLiteral("vkey_enter")));
    QVERIFY(!panel->property("active").toBool());
    QVERIFY(!field->hasActiveFocus());
    // Enter hides the keyboard, takes the focus away and writes the text once.
    QCOMPARE(QmlStubs::calls().filter(QStringLiteral("setNtpServer")),
        QStringList { QStringLiteral("clock.setNtpServer:pool.N") });
    QTRY_COMPARE_WITH_TIMEOUT(panel->y(), settings->height(), TestTime::signal());

    // Unchanged text is not written again; the back button also puts the keyboard away.
    click(field);
    QTRY_VERIFY_WITH_TIMEOUT(panel->property("active").toBool(), TestTime::signal());
    click(findItem(settings, QStringLiteral("backButton")));
    QVERIFY(!panel->property("active").toBool());
    waitStackIdle();
    QCOMPARE(QmlStubs::calls().filter(QStringLiteral("setNtpServer")).size(), 1);

    // Leaving the menu while typing puts the keyboard away: the menu shown again has none up.
    click(menuRow(2));
    waitStackIdle();
    page = currentPage();
    click(findItem(page, QStringLiteral("ntpServerField")));
    QTRY_VERIFY_WITH_TIMEOUT(panel->property("active").toBool(), TestTime::signal());
    showScreen(QStringLiteral("Busy"));
    showScreen(QStringLiteral("Settings"));
    settings = screen(QStringLiteral("Settings"));
    // Settings was rebuilt, so its keyboard is looked up again. It must be inactive and hidden.
    panel = findItem(settings, QStringLiteral("inputPanel"));
    QVERIFY(!panel->property("active").toBool());
    QCOMPARE(panel->y(), settings->height());
    QCOMPARE(QmlStubs::calls().filter(QStringLiteral("setNtpServer")).size(), 1);
}

void TstQml::audioPage()
{
    QQuickItem* page = openSettingsPage(3);
    QVERIFY(page);
    QQuickItem* slider = findItem(page, QStringLiteral("volumeSlider"));
    QQuickItem* enabled = findItem(page, QStringLiteral("audioEnabledSwitch"));
    // The page opens at volume 40 with audio off and the slider disabled.
    QCOMPARE(slider->property("value").toInt(), 40);
    QVERIFY(!enabled->property("checked").toBool());
    QVERIFY(!slider->isEnabled());
    QVERIFY(visibleTexts(page).contains(QStringLiteral("40%")));

    click(enabled);
    QVERIFY(slider->isEnabled());
    // Turning audio on enables the slider without any call to the inspector.
    QVERIFY(QmlStubs::calls().filter(QStringLiteral("inspector")).isEmpty());

    // Clicks at three quarters of the slider's width.
    clickAt(slider, 0.75, 0.5);
    const int volume = qRound(slider->property("value").toReal());
    // The value lands near 75, and the range 60–90 allows for the slider's padding and handle.
    QVERIFY2(volume > 60 && volume < 90, qPrintable(QString::number(volume)));
    // A sample sound plays first, then the volume is set to the value reached, in that order.
    QCOMPARE(QmlStubs::calls().filter(QStringLiteral("inspector")),
        (QStringList { QStringLiteral("inspector.audioPlay:/opt/oruv/zelk-terminal-ui/Valid.wav"),
            QStringLiteral("inspector.setAudioVolume:%1").arg(volume) }));
    QVERIFY(visibleTexts(page).contains(QStringLiteral("%1%").arg(volume)));
}

void TstQml::displayPage()
{
    QQuickItem* page = openSettingsPage(4);
    QVERIFY(page);
    QQuickItem* slider = findItem(page, QStringLiteral("brightnessSlider"));
    QObject* mode = findObject(page, QStringLiteral("brightnessModeBox"));
    // "auto" brightness keeps the slider disabled at 70.
    QCOMPARE(mode->property("currentText").toString(), QStringLiteral("auto"));
    QCOMPARE(slider->property("value").toInt(), 70);
    QVERIFY(!slider->isEnabled());

    // Index 1 enables the slider, and the click at a quarter writes one brightness value.
    mode->setProperty("currentIndex", 1);
    QVERIFY(slider->isEnabled());
    clickAt(slider, 0.25, 0.5);
    const int brightness = qRound(slider->property("value").toReal());
    QCOMPARE(QmlStubs::calls().filter(QStringLiteral("setDisplayBrightness")),
        QStringList { QStringLiteral("board.setDisplayBrightness:%1").arg(brightness) });

    QQuickItem* cursor = findItem(page, QStringLiteral("showCursorSwitch"));
    QVERIFY(cursor->property("checked").toBool());
    click(cursor);
    // The switch writes the manager's showCursor.
    QVERIFY(!m_manager->showCursor());

    QQuickItem* dark = findItem(page, QStringLiteral("darkThemeSwitch"));
    QVERIFY(!dark->property("checked").toBool());
    click(dark);
    // The theme switch logs each change, both ways.
    QVERIFY(s_messages.contains(QStringLiteral("[QML] Switching to dark theme")));
    QVERIFY(dark->property("checked").toBool());
    click(dark);
    QVERIFY(s_messages.contains(QStringLiteral("[QML] Switching to light theme")));

    QObject* displayOff = findObject(page, QStringLiteral("displayOffBox"));
    // The display-off box starts at the manager's 3 minutes and allows up to 86400.
    QCOMPARE(displayOff->property("value").toInt(), 3);
    QCOMPARE(displayOff->property("to").toInt(), 86400);
    QMetaObject::invokeMethod(displayOff, "increase");
    // valueModified is emitted here by hand, because a SpinBox emits it only on user interaction,
    // not on a call to increase(). Only then is 4 written to the manager.
    QMetaObject::invokeMethod(displayOff, "valueModified");
    QCOMPARE(m_manager->displayOffMin(), 4);
}

// Typing into the box and ending with the keyboard's Enter, or leaving the page, stores the
// number shown and puts the keyboard away.
void TstQml::displayOffTakesTypedMinutes_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<bool>("leavePage");
    QTest::addColumn<int>("stored");
    // "12" then Enter stores 12. "0" stores 0. "45" followed by leaving the page stores 45.
    QTest::newRow("enter") << QStringList { "vkey_1", "vkey_2", "vkey_enter" } << false << 12;
    QTest::newRow("zero") << QStringList { "vkey_0", "vkey_enter" } << false << 0;
    QTest::newRow("back button") << QStringList { "vkey_4", "vkey_5" } << true << 45;
}

void TstQml::displayOffTakesTypedMinutes()
{
    QFETCH(QStringList, keys);
    QFETCH(bool, leavePage);
    QFETCH(int, stored);
    QQuickItem* page = openSettingsPage(4);
    QVERIFY(page);
    QQuickItem* settings = screen(QStringLiteral("Settings"));
    QQuickItem* panel = findItem(settings, QStringLiteral("inputPanel"));
    QQuickItem* box = findItem(page, QStringLiteral("displayOffBox"));
    // The box's contentItem is the text input that takes focus and typing.
    auto* input = qvariant_cast<QQuickItem*>(box->property("contentItem"));
    QVERIFY(panel && input);
    // The stored value before typing is 3.
    QCOMPARE(m_manager->displayOffMin(), 3);

    click(input);
    QTRY_VERIFY_WITH_TIMEOUT(input->hasActiveFocus(), TestTime::signal());
    QTRY_COMPARE_WITH_TIMEOUT(panel->y(), settings->height() - panel->height(), TestTime::signal());
    // Selecting all makes the keys replace "3" instead of adding to it.
    QMetaObject::invokeMethod(input, "selectAll");
    for (const QString& key : keys)
        click(findItem(panel, key));
    if (leavePage) {
        // A QPointer, because leaving the page may delete the field before the check.
        const QPointer<QQuickItem> field = input;
        click(findItem(settings, QStringLiteral("backButton")));
        waitStackIdle();
        // The page left may be gone with its field by now; the focus goes on the next events.
        QTRY_VERIFY_WITH_TIMEOUT(!field || !field->hasActiveFocus(), TestTime::signal());
    } else {
        // Enter takes the focus away at once.
        QVERIFY(!input->hasActiveFocus());
    }
    QTRY_VERIFY_WITH_TIMEOUT(!panel->property("active").toBool(), TestTime::signal());
    QCOMPARE(m_manager->displayOffMin(), stored);
    if (!leavePage) {
        // When the page is still open, the box and its text show the number stored.
        QCOMPARE(box->property("value").toInt(), stored);
        QCOMPARE(input->property("text").toString(), QString::number(stored));
    }
}

void TstQml::updatePage()
{
    // The update object is reached through the manager stub.
    QmlStubs::Update* update = m_manager->update();
    update->setProperty("status", QStringLiteral("Downloading"));
    update->setProperty("current", QStringLiteral("1.2.0"));
    QQuickItem* page = openSettingsPage(6);
    QVERIFY(page);
    QQuickItem* install = findItem(page, QStringLiteral("installButton"));
    QStringList texts = visibleTexts(page);
    QVERIFY(texts.contains(QStringLiteral("1.2.0")));
    // With no pending version the page shows "None", and install stays disabled while downloading.
    QVERIFY(texts.contains(QStringLiteral("None")));
    QVERIFY(!install->isEnabled());

    update->setProperty("pending", QStringLiteral("1.3.0"));
    update->setProperty("progressPercent", 42);
    update->setProperty("progressMessage", QStringLiteral("Downloading 42%"));
    // The bar follows the percentage.
    QCOMPARE(findItem(page, QStringLiteral("progressBar"))->property("value").toInt(), 42);
    texts = visibleTexts(page);
    QVERIFY(texts.contains(QStringLiteral("1.3.0")));
    QVERIFY(texts.contains(QStringLiteral("Downloading 42%")));

    click(findItem(page, QStringLiteral("checkButton")));
    // Install is disabled, so the click sends nothing and only the check is recorded.
    click(install);
    QCOMPARE(
        QmlStubs::calls().filter(QStringLiteral("update.")), QStringList { QStringLiteral("update.check") });

    // "Ready to install" enables install, and its click is recorded after the earlier check.
    update->setProperty("status", QStringLiteral("Ready to install"));
    QVERIFY(install->isEnabled());
    click(install);
    QCOMPARE(QmlStubs::calls().filter(QStringLiteral("update.")),
        (QStringList { QStringLiteral("update.check"), QStringLiteral("update.install") }));
}

// Without an update topic the page says updates are off and offers no check.
void TstQml::updatePageWithoutTopic()
{
    QmlStubs::Update* update = m_manager->update();
    // With no topic configured, the page shows that message instead of the status, and its check
    // button stays disabled.
    update->setConfigured(false);
    update->setProperty("status", QStringLiteral("Disconnected"));
    QQuickItem* page = openSettingsPage(6);
    QVERIFY(page);
    const QStringList texts = visibleTexts(page);
    QVERIFY(texts.contains(QStringLiteral("Off: no update topic configured")));
    QVERIFY(!texts.contains(QStringLiteral("Disconnected")));
    QQuickItem* check = findItem(page, QStringLiteral("checkButton"));
    QVERIFY(!check->isEnabled());
    click(check);
    QVERIFY(QmlStubs::calls().filter(QStringLiteral("update.")).isEmpty());
}

void TstQml::eventLogPage()
{
    // Parent of the events, so they are deleted when the function returns.
    QObject owner;
    const QDateTime when(QDate(2024, 3, 31), QTime(14, 5));
    m_eventLog->setEvents({ new QmlStubs::Event(QStringLiteral("Maintenance login"),
                                QStringLiteral("User ID : 0\nFirst name : ORUV"), when, &owner),
        new QmlStubs::Event(QStringLiteral("Application started"), QString(), when.addDays(-1), &owner) });
    QQuickItem* page = openSettingsPage(7);
    QVERIFY(page);
    // Opening the page applies an empty text filter and the "All history" period, in that order.
    QCOMPARE(QmlStubs::calls().filter(QStringLiteral("eventLog.")),
        (QStringList { QStringLiteral("eventLog.applyFilter(QString):"),
            QStringLiteral("eventLog.applyFilterPeriod:All history") }));

    QQuickItem* list = findItem(page, QStringLiteral("eventList"));
    QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 2, TestTime::signal());
    // The event's time as day-month-year and hours:minutes, here "31-Mar-24 14:05".
    QTRY_VERIFY_WITH_TIMEOUT(
        visibleTexts(list).contains(QStringLiteral("31-Mar-24 14:05")), TestTime::signal());
    QVERIFY(visibleTexts(list).contains(QStringLiteral("Maintenance login")));

    QmlStubs::calls().clear();
    QQuickItem* search = findItem(page, QStringLiteral("searchField"));
    QCOMPARE(search->property("placeholderText").toString(), QStringLiteral("Search"));
    // Focus goes to the field, so the key clicks sent to the window type into it.
    search->forceActiveFocus();
    QTest::keyClick(m_window, 'l');
    QTest::keyClick(m_window, 'o');
    click(findItem(page, QStringLiteral("clearButton")));
    // Each key applies the filter with the text so far, and the clear button applies an empty one.
    QCOMPARE(QmlStubs::calls(),
        (QStringList { QStringLiteral("eventLog.applyFilter(QString):l"),
            QStringLiteral("eventLog.applyFilter(QString):lo"),
            QStringLiteral("eventLog.applyFilter(QString):") }));

    QmlStubs::calls().clear();
    QObject* severity = findObject(page, QStringLiteral("severityBox"));
    QCOMPARE(severity->property("currentText").toString(), QStringLiteral("All messages"));
    QMetaObject::invokeMethod(severity, "activated", Q_ARG(int, 0));
    QObject* period = findObject(page, QStringLiteral("periodBox"));
    QCOMPARE(period->property("count").toInt(), 7);
    // Index 2 of the seven periods is "Last 2 hours".
    QMetaObject::invokeMethod(period, "activated", Q_ARG(int, 2));
    QCOMPARE(QmlStubs::calls(), QStringList { QStringLiteral("eventLog.applyFilterPeriod:Last 2 hours") });

    // An empty list empties the view.
    m_eventLog->setEvents({});
    QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 0, TestTime::signal());
}

void TstQml::diagnosticsPage()
{
    QmlStubs::Diagnostics* diagnostics = m_manager->diagnostics();
    diagnostics->setProperty("usbHub", QStringLiteral("OK"));
    diagnostics->setProperty("sdCard", QStringLiteral("MISSING"));
    diagnostics->setProperty("rfidService", QStringLiteral("ERROR"));
    QQuickItem* page = openSettingsPage(1);
    QVERIFY(page);
    // Opening the page starts the diagnostics with argument 1.
    QCOMPARE(QmlStubs::calls().filter(QStringLiteral("diagnostics.")),
        QStringList { QStringLiteral("diagnostics.start:1") });

    auto rowColour = [&](const QString& key) {
        QQuickItem* row = findItem(page, QStringLiteral("selfTest_") + key);
        return row ? row->property("valueColor").value<QColor>() : QColor();
    };
    QCOMPARE(rowColour(QStringLiteral("usbHub")), QColor("#41b987"));
    QCOMPARE(rowColour(QStringLiteral("sdCard")), QColor("#F0A020"));
    QCOMPARE(rowColour(QStringLiteral("rfidService")), QColor("#db4a37"));
    // A test with no result yet (rtc) shows #9E9E9E, and its result shows once set.
    QCOMPARE(rowColour(QStringLiteral("rtc")), QColor("#9E9E9E"));
    diagnostics->setProperty("rtc", QStringLiteral("OK"));
    QCOMPARE(rowColour(QStringLiteral("rtc")), QColor("#41b987"));

    // The brightness is read only when its question is shown.
    QVERIFY(QmlStubs::calls().filter(QStringLiteral("board.displayBrightness")).isEmpty());

    // One question popup serves the buzzer, speaker and RGB tests. Its Yes and No buttons are
    // found inside its contentItem.
    QObject* question = findObject(page, QStringLiteral("questionPopup"));
    QQuickItem* yes
        = findItem(question->property("contentItem").value<QQuickItem*>(), QStringLiteral("popupYes"));
    QQuickItem* no
        = findItem(question->property("contentItem").value<QQuickItem*>(), QStringLiteral("popupNo"));
    click(findItem(page, QStringLiteral("buzzerButton")));
    QTRY_VERIFY_WITH_TIMEOUT(question->property("opened").toBool(), TestTime::signal());
    QCOMPARE(question->property("text").toString(), QStringLiteral("Can you hear the buzzer?"));
    click(yes);
    // "Yes" stores "OK" for the buzzer and colours its button.
    QCOMPARE(diagnostics->property("buzzer").toString(), QStringLiteral("OK"));
    QCOMPARE(findItem(page, QStringLiteral("buzzerButton"))->property("buttonColor").value<QColor>(),
        QColor("#41b987"));
    QTRY_VERIFY_WITH_TIMEOUT(!question->property("visible").toBool(), TestTime::signal());

    click(findItem(page, QStringLiteral("speakerButton")));
    // The speaker test plays the sample before asking.
    QCOMPARE(QmlStubs::calls().filter(QStringLiteral("inspector")),
        QStringList { QStringLiteral("inspector.audioPlay:/opt/oruv/zelk-terminal-ui/Valid.wav") });
    QTRY_VERIFY_WITH_TIMEOUT(question->property("opened").toBool(), TestTime::signal());
    click(no);
    // "No" stores "ERROR".
    QCOMPARE(diagnostics->property("speaker").toString(), QStringLiteral("ERROR"));
    QTRY_VERIFY_WITH_TIMEOUT(!question->property("visible").toBool(), TestTime::signal());

    QObject* sensor = findObject(page, QStringLiteral("sensorPopup"));
    click(findItem(page, QStringLiteral("sensorButton")));
    QTRY_VERIFY_WITH_TIMEOUT(sensor->property("opened").toBool(), TestTime::signal());
    // The sensor popup shows the board's brightness and follows changes to it (70 → 55).
    QCOMPARE(sensor->property("text").toString(),
        QStringLiteral("Is LCD brightness adjusting?\nBrightness : 70%"));
    m_board->setDisplayBrightness(55);
    QCOMPARE(sensor->property("text").toString(),
        QStringLiteral("Is LCD brightness adjusting?\nBrightness : 55%"));
    click(findItem(sensor->property("contentItem").value<QQuickItem*>(), QStringLiteral("popupYes")));
    QCOMPARE(diagnostics->property("lightSensor").toString(), QStringLiteral("OK"));
    QTRY_VERIFY_WITH_TIMEOUT(!sensor->property("visible").toBool(), TestTime::signal());

    // Colour test: three touches through red, green and blue, then the question.
    QObject* rgb = findObject(page, QStringLiteral("rgbPopup"));
    click(findItem(page, QStringLiteral("rgbButton")));
    QTRY_VERIFY_WITH_TIMEOUT(rgb->property("opened").toBool(), TestTime::signal());
    QQuickItem* rgbItem = rgb->property("contentItem").value<QQuickItem*>();
    // The RGB popup covers the full window width.
    QCOMPARE(rgbItem->width(), qreal(m_window->width()));
    // Each touch moves the step on: 0, 1, 2. The third touch leads to the question.
    for (int step = 0; step < 3; ++step) {
        QCOMPARE(rgb->property("step").toInt(), step);
        click(rgbItem);
    }
    QTRY_VERIFY_WITH_TIMEOUT(question->property("opened").toBool(), TestTime::signal());
    QCOMPARE(question->property("text").toString(), QStringLiteral("Was the RGB test successful?"));
    click(yes);
    QCOMPARE(diagnostics->property("rgbTest").toString(), QStringLiteral("OK"));
    QTRY_VERIFY_WITH_TIMEOUT(!question->property("visible").toBool(), TestTime::signal());

    // A failed report keeps the page; a saved one shows its QR code and leads back to the menu.
    QObject* report = findObject(page, QStringLiteral("reportPopup"));
    click(findItem(page, QStringLiteral("finishButton")));
    // Finish asks for a report once. The result arrives later, through saveReportFinished.
    QCOMPARE(QmlStubs::calls().count(QStringLiteral("diagnostics.saveReport")), 1);
    emit diagnostics->saveReportFinished(
        false, QStringLiteral("Could not save Test Report\nERROR: disk full"));
    QTRY_VERIFY_WITH_TIMEOUT(report->property("opened").toBool(), TestTime::signal());
    QCOMPARE(
        report->property("text").toString(), QStringLiteral("Could not save Test Report\nERROR: disk full"));
    // A failed report shows its text and no image, and no QR code is made.
    QCOMPARE(report->property("image").toUrl(), QUrl());
    QCOMPARE(QmlStubs::calls().count(QStringLiteral("diagnostics.generateQr")), 0);
    click(report->property("contentItem").value<QQuickItem*>());
    QTRY_VERIFY_WITH_TIMEOUT(!report->property("visible").toBool(), TestTime::signal());
    // Closing a failed report leaves the page open.
    QCOMPARE(currentPage(), page);

    emit diagnostics->saveReportFinished(
        true, QStringLiteral("Test report saved successfully:\n./TestReport.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(report->property("opened").toBool(), TestTime::signal());
    // A saved report makes one QR code, shown in the popup's image.
    QCOMPARE(QmlStubs::calls().count(QStringLiteral("diagnostics.generateQr")), 1);
    QQuickItem* image
        = findItem(report->property("contentItem").value<QQuickItem*>(), QStringLiteral("popupImage"));
    QVERIFY(image->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(image->property("status").toInt(), 1, TestTime::signal()); // Image.Ready
    click(report->property("contentItem").value<QQuickItem*>());
    QQuickItem* stack = findItem(screen(QStringLiteral("Settings")), QStringLiteral("settingsStack"));
    // Closing the saved report returns to the menu, and the diagnostics are stopped once.
    QTRY_COMPARE_WITH_TIMEOUT(stack->property("depth").toInt(), 1, TestTime::signal());
    QTRY_COMPARE_WITH_TIMEOUT(
        QmlStubs::calls().count(QStringLiteral("diagnostics.stop")), 1, TestTime::signal());
}

void TstQml::validatorConfigSavesDisplaySettings()
{
    QQuickItem* validator = openSettingsPage(0);
    QVERIFY(validator);
    // Cleared after opening, so only the configure page's writes count.
    QmlStubs::calls().clear();
    m_manager->setProperty("deviceId", QStringLiteral("ZT-0042"));
    QVERIFY(visibleTexts(validator).contains(QStringLiteral("ZT-0042")));
    click(findItem(validator, QStringLiteral("configureValidatorButton")));
    waitStackIdle();
    QQuickItem* page = currentPage();
    QVERIFY(page && page != validator);

    QQuickItem* save = findItem(page, QStringLiteral("saveButton"));
    QObject* delay = findObject(page, QStringLiteral("shutdownDelayBox"));
    QObject* errorDesc = findObject(page, QStringLiteral("errorDescSwitch"));
    // The shutdown delay starts at 60 and runs from 5 to 900 in steps of 5.
    QCOMPARE(delay->property("value").toInt(), 60);
    QCOMPARE(delay->property("from").toInt(), 5);
    QCOMPARE(delay->property("to").toInt(), 900);
    QCOMPARE(delay->property("stepSize").toInt(), 5);
    // Save is disabled while nothing differs from the stored values.
    QVERIFY(!save->isEnabled());
    QVERIFY(!findItem(page, QStringLiteral("obcUrlField"))->isEnabled());

    QMetaObject::invokeMethod(delay, "increase");
    QVERIFY(save->isEnabled());
    QMetaObject::invokeMethod(delay, "decrease");
    // Back at 60, save is disabled again, so it tracks a difference from the stored values, not
    // whether the box was touched.
    QVERIFY(!save->isEnabled());
    QMetaObject::invokeMethod(delay, "increase");
    click(qobject_cast<QQuickItem*>(errorDesc));
    // Nothing is written before save.
    QVERIFY(QmlStubs::calls().filter(QStringLiteral("manager.set")).isEmpty());
    click(save);
    // Save writes the delay (60 + 5 = 65) and then the switch, in that order.
    QCOMPARE(QmlStubs::calls().filter(QStringLiteral("manager.set")),
        (QStringList { QStringLiteral("manager.setShutdownDelaySec:65"),
            QStringLiteral("manager.setShowErrorDesc:1") }));
    // After saving, the values match again, so save is disabled.
    QVERIFY(!save->isEnabled());

    click(findItem(page, QStringLiteral("backButton")));
    waitStackIdle();
    QCOMPARE(currentPage(), validator);
}

// What the board's services, the event log file and the report say reaches the maintenance pages
// as the characters sent: no markup, no links, no pictures fetched.
void TstQml::serviceTextsShownAsSent_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("row");
    const QStringList sources { "hostname", "ethernet reason", "update progress", "update version",
        "event name", "event description", "report message" };
    // Each source's menu row: Network 5, Update 6, Event Log 7, Diagnostics 1.
    const QList<int> rows { 5, 5, 6, 6, 7, 7, 1 };
    for (int i = 0; i < sources.size(); ++i)
        QTest::newRow(qPrintable(sources[i])) << sources[i] << rows[i];
}

void TstQml::serviceTextsShownAsSent()
{
    QFETCH(QString, source);
    QFETCH(int, row);
    // The text holds a link, a line break and a 300-pixel image, all as markup.
    const QString text = QStringLiteral(R"(<a href="x">zelk</a><br><img src="qrc:/qml/images/Icons/logo.svg")"
                                        R"( width="300" height="300">)");
    // Owns the event made for the event rows and deletes it when the function returns.
    QObject owner;
    if (source == QLatin1String("hostname"))
        m_network->setProperty("hostname", text);
    else if (source == QLatin1String("ethernet reason"))
        m_network->ethernet()->setProperty("reason", text);
    else if (source == QLatin1String("update progress"))
        m_manager->update()->setProperty("progressMessage", text);
    else if (source == QLatin1String("update version"))
        m_manager->update()->setProperty("pending", text);
    else if (source == QLatin1String("event name"))
        m_eventLog->setEvents({ new QmlStubs::Event(text, QString(), QDateTime::currentDateTime(), &owner) });
    else if (source == QLatin1String("event description"))
        m_eventLog->setEvents(
            { new QmlStubs::Event(QStringLiteral("Login"), text, QDateTime::currentDateTime(), &owner) });
    // The source is set before the page opens, so the page shows it from its first build.
    QQuickItem* page = openSettingsPage(row);
    QVERIFY(page);
    QQuickItem* root = page;
    // The Ethernet reason shows only on the Ethernet tab.
    if (source == QLatin1String("ethernet reason"))
        click(findItem(page, QStringLiteral("ethernetTab")));
    // The report message shows in the report popup, opened by a failed save. The search then looks
    // inside the popup's content.
    if (source == QLatin1String("report message")) {
        QObject* report = findObject(page, QStringLiteral("reportPopup"));
        emit m_manager->diagnostics()->saveReportFinished(false, text);
        QTRY_VERIFY_WITH_TIMEOUT(report->property("opened").toBool(), TestTime::signal());
        root = report->property("contentItem").value<QQuickItem*>();
    }

    QQuickItem* label = nullptr;
    // The lambda is called anew on each retry. It keeps the last visible Text whose text equals
    // the sent string exactly, so a rendered or stripped form would not match.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (QObject* object : descendants(root)) {
                auto* item = qobject_cast<QQuickItem*>(object);
                if (item && item->isVisible() && object->inherits("QQuickText")
                    && object->property("text").toString() == text)
                    label = item;
            }
            return label != nullptr;
        }(),
        TestTime::signal());
    // A row keeps to its line; the pop-up wraps its text, without the picture.
    if (root == page)
        QCOMPARE(label->property("lineCount").toInt(), 1);
    // Under 100 px tall: the 300-pixel image, had it been loaded, would make it taller.
    QVERIFY2(label->property("contentHeight").toReal() < 100, qPrintable(source));
    QString link;
    QVERIFY(QMetaObject::invokeMethod(
        label, "linkAt", Q_RETURN_ARG(QString, link), Q_ARG(qreal, 5), Q_ARG(qreal, label->height() / 2)));
    QCOMPARE(link, QString());
}

void TstQml::sortFilterModel()
{
    m_engine = std::make_unique<QQmlApplicationEngine>();
    createContext(m_engine->rootContext());
    // An engine with no window, with the same context as the application.
    QQmlComponent component(m_engine.get());
    component.setData("import QtQuick 2.15\n"
                      "SortFilterModel {\n"
                      "  model: ListModel { ListElement { n: 1 } ListElement { n: 2 } ListElement { n: 3 }"
                      " ListElement { n: 4 } }\n"
                      "  delegate: Item {}\n"
                      "  filterAcceptsItem: function(item) { return item.n % 2 === 0 }\n"
                      "  function valueAt(i) { return items.get(i).model.n }\n"
                      "}",
        QUrl(QStringLiteral("qrc:/qml/controls/Check.qml")));
    std::unique_ptr<QObject> model(component.create());
    QVERIFY2(model, qPrintable(component.errorString()));
    // Of n = 1..4, the even ones are 2 and 4, so the count is 2.
    QCOMPARE(model->property("count").toInt(), 2);
    // Evaluated in the model's scope: it assigns a new filter and then reads count. With n > 1,
    // the values 2, 3 and 4 give 3, so a new filter takes effect at once.
    QQmlExpression accept(m_engine->rootContext(), model.get(),
        QStringLiteral("filterAcceptsItem = function(item) { return item.n > 1 }; count"));
    QCOMPARE(accept.evaluate().toInt(), 3);
}

// Renders the driver's screens to PNG files for a look by eye; run with ZELK_QML_SHOTS=<directory>.
void TstQml::screenshots()
{
    const QString directory = qEnvironmentVariable("ZELK_QML_SHOTS");
    // Without the directory variable the test is skipped, so normal runs write no files.
    if (directory.isEmpty())
        QSKIP("ZELK_QML_SHOTS not set");
    // Preset values, so each screen shows typical content.
    m_manager->setProperty("message", QStringLiteral("Please collect your card"));
    m_manager->setProperty("deviceId", QStringLiteral("ZT-0042"));
    m_terminal->setProperty("reason", QStringLiteral("Missing Customs id"));
    m_terminal->setProperty("serialNum", QStringLiteral("ZT-0042"));
    m_terminal->session()->setPlates({ { "Front", "ABC-1234" }, { "Rear", "XYZ-9876" } });
    m_network->ethernet()->ipv4()->setAddress(QStringLiteral("10.1.2.3"));
    m_network->ethernet()->ipv4()->setMask(QStringLiteral("255.255.0.0"));
    m_network->ethernet()->ipv4()->setGateway(QStringLiteral("10.1.0.1"));
    QVERIFY(loadMain());
    const QStringList names { "Busy", "CollectScreen", "DispenseScreen", "ErrorScreen", "InitPage", "Login",
        "OutOfOrder", "Settings", "Success" };
    for (const QString& name : names) {
        showScreen(name);
        // The wait lets animations finish for the picture. It checks nothing.
        QTest::qWait(300); // let animations settle for the picture only
        QVERIFY(m_window->grabWindow().save(directory + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
    const QStringList pages { "Validator", "Diagnostics", "Region", "Audio", "Display", "Network", "Update",
        "EventLog" };
    // Destroys the window of the screens, so only one window exists when each settings page opens
    // in a new one.
    m_engine.reset();
    // The row index is the menu row, and `pages` only names the files.
    for (int row = 0; row < pages.size(); ++row) {
        QVERIFY(openSettingsPage(row));
        QTest::qWait(300);
        QVERIFY(m_window->grabWindow().save(directory + QStringLiteral("/Settings_") + pages[row] + ".png"));
        m_engine.reset();
    }

    QQuickItem* region = openSettingsPage(2);
    QVERIFY(region);
    // A focused field brings up the keyboard for the picture.
    click(findItem(region, QStringLiteral("ntpServerField")));
    QTest::qWait(300);
    QVERIFY(m_window->grabWindow().save(directory + QStringLiteral("/Settings_Keyboard.png")));
    m_engine.reset();

    QQuickItem* diagnostics = openSettingsPage(1);
    QVERIFY(diagnostics);
    // The buzzer button opens the question popup for the picture.
    click(findItem(diagnostics, QStringLiteral("buzzerButton")));
    QTest::qWait(300);
    QVERIFY(m_window->grabWindow().save(directory + QStringLiteral("/Settings_Question.png")));
    m_engine.reset();

    QTranslator translator;
    QVERIFY(translator.load(QStringLiteral(":/qml/translations/ZELKTerminalUI_el_GR.qm")));
    // Installed before loadMain(), so the screens are built with the Greek texts.
    QCoreApplication::installTranslator(&translator);
    m_manager->setLanguage(QStringLiteral("el_GR"));
    QVERIFY(loadMain());
    for (const QString& name : { QStringLiteral("DispenseScreen"), QStringLiteral("Login") }) {
        showScreen(name);
        QTest::qWait(300);
        QVERIFY(m_window->grabWindow().save(
            directory + QStringLiteral("/Greek_") + name + QStringLiteral(".png")));
    }
    // Removed before the translator goes out of scope, so later tests run in English.
    QCoreApplication::removeTranslator(&translator);
}

QTEST_MAIN(TstQml)
#include "tst_Qml.moc"
