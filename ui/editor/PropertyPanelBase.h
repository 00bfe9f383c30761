#pragma once
// PropertyPanelBase: the attribute panel of the selected shape, one class per entity type code.
// The shell builds it without a parent, fills it once through loadAttributes with the kernel's
// attribute object ({"Data":{...}}) and shows it application-modal with delete-on-close. OK
// writes the panel's own keys of "Data" back into that object (every other member travels back
// unchanged) and hands it with the entity type code to the operation manager.
//
// Value texts: the kernel writes numbers as "1,234.500"; a panel reads them with ',' removed
// and writes them as "1234.500" (three decimals, '.' point, no grouping), independent of the
// process locale. A field the user left alone sends the value as loaded, not the value its
// spin box rounded or clamped it to; a field the user changed sends what it shows.
//
// When the kernel refuses the edit the panel says "修改失败" and stays open with the user's values.

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QWidget>

#include <optional>
#include <string>

class QBoxLayout;
class QComboBox;
class QDoubleSpinBox;
class QSpinBox;

class PropertyPanelBase : public QWidget {
    Q_OBJECT
public:
    explicit PropertyPanelBase(QWidget* parent = nullptr);

    // The panel for the entity type code (1 to 9, 11), without parent; null for any other code.
    static PropertyPanelBase* create(int entityType);
    // The kernel's attribute text as a JSON object; nullopt for a text that is no JSON object
    // (a panel on an empty object would write that object back on OK).
    static std::optional<QJsonObject> parseAttributes(const std::string& text);

    // A value text as a number: ',' removed, '.' as the decimal point; 0 for a value that is
    // missing, not a string or no number.
    static double readValue(const QJsonValue& value);
    // As readValue for a text; nullopt when it holds no finite number.
    static std::optional<double> readText(QString text);
    // Three decimals, '.' point, no grouping; a zero never carries a sign.
    static QString writeValue(double value);

    // Fills the fields from "Data" and keeps the whole object. The base keeps the object only.
    virtual void loadAttributes(QJsonObject attributes);
    QJsonObject attributes() const { return m_jsonAttributes; }

protected:
    // Shows a loaded value in the field and remembers it: numberOf gives it back while the
    // field still shows what it showed then.
    void setNumber(QDoubleSpinBox* field, double loaded);
    double numberOf(const QDoubleSpinBox* field) const;
    void setInteger(QSpinBox* field, int loaded);
    int integerOf(const QSpinBox* field) const;
    // The end-style list: an index outside its items shows none and is sent back as loaded.
    void setChoice(QComboBox* field, int loaded);
    int choiceOf(const QComboBox* field) const;

    // Hands the edited object with the type code to the operation manager. When the kernel took
    // it, the object becomes m_jsonAttributes and the panel closes; else "提示" / "修改失败" is
    // shown and the panel stays open as it is.
    void send(const QJsonObject& attributes, int entityType);
    // The message box "提示" with the text, without parent.
    static void notice(const QString& text);
    // Appends the row of `okBtn` ("确定") and `cancelBtn` ("取消"), right-aligned.
    void addOkCancel(QBoxLayout* layout);
    // Sets the window title and fixes the window to the form's size.
    void finishForm(const QString& title, int width, int height);

    QJsonObject m_jsonAttributes;

private:
    struct Loaded {
        double loaded = 0.0;
        double shown = 0.0;
    };
    QHash<const QObject*, Loaded> m_loaded;
};
