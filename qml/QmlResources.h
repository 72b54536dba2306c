#pragma once

// The QML files, images, fonts and the translation live in resources of the
// static library zelk_qml. A static library's resources are not registered on
// their own: call QmlResources::init() once, before anything reads ":/qml/"
// (the application font included).
namespace QmlResources {

void init();

} // namespace QmlResources
