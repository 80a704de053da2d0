#pragma once
// Every element of the glass kit on one window, with demo values: what the kit looks
// like, for the screenshots.
class QWidget;

QWidget* makeKitGallery();
