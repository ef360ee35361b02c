#pragma once
// The text model of a text field: holds the field's current text, which the field edits.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace rolvane {

class TextEditingController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the screen state")
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
public:
    using QObject::QObject;
    QString text() const { return text_; }
    void setText(const QString &text)
    {
        if (text == text_)
            return;
        text_ = text;
        emit textChanged();
    }

signals:
    void textChanged();

private:
    QString text_;
};

} // namespace rolvane
