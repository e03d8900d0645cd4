#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

namespace tolvo {

class AudioPathController;
class EQModel;

// The equalizer on the session bus, for scripts and keyboard shortcuts: on, off, toggle, A/B, a
// preset by name, the gains, the panel, the headphone correction; the status text, the gains, the
// output gain, the on and A/B states and the correction as properties, announced by
// PropertiesChanged whenever one of them changes. Main thread only.
class ControlService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.tolvo.app.Control")
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QList<double> Gains READ gains)
    Q_PROPERTY(double OutputGain READ outputGain)
    Q_PROPERTY(bool Enabled READ enabled)
    Q_PROPERTY(bool Bypassed READ bypassed)
    Q_PROPERTY(QString Correction READ correction)
    Q_PROPERTY(bool CorrectionEnabled READ correctionEnabled)
    Q_PROPERTY(QString CorrectionSummary READ correctionSummary)
    Q_PROPERTY(QStringList ExcludedApps READ excludedApps)

public:
    ControlService(EQModel& model, AudioPathController& path, std::function<void()> showPanel,
                   QObject* parent = nullptr);

    // Puts the object on `bus` at ControlBus::path; false when there is no bus or the path is taken
    // (traced).
    bool exportOn(QDBusConnection bus);

    // "AirPods, Vocal, Electro, Rock": what SetPreset accepts.
    static QString presetNames();
    // What an error says it was given: in quotes, at most its first 100 characters (then "…").
    static QString quoted(const QString& given);

    // The status line as the panel shows it.
    QString status() const;
    QList<double> gains() const;
    double outputGain() const;
    // The equalizer runs.
    bool enabled() const;
    bool bypassed() const;
    // The correction's name, "" when there is none; whether it is on.
    QString correction() const;
    bool correctionEnabled() const;
    // "AKG K701 (10 filters, preamp -5.8 dB)", "AKG K701 (off)" or "none".
    QString correctionSummary() const;
    // The applications left on their device, in the order they were added.
    QStringList excludedApps() const;

public slots:
    // On, Off and Toggle answer once the switch is carried out; an error when the start failed.
    void On();
    void Off();
    void Toggle();
    // Switches A/B; an error while the equalizer is off, where A/B has no meaning.
    void Bypass();
    // An error naming the presets when there is none of that name (ASCII case does not matter).
    void SetPreset(const QString& name);
    // The band gains from Bass to Treble, and the output gain, in dB, as the sliders allow them; an
    // error saying why otherwise, and nothing changes.
    void SetGains(const QList<double>& gains);
    void SetOutputGain(double gain);
    void ShowPanel();
    // Imports the profile file at the absolute `path` and switches it on; answers its summary, or
    // the BadProfile error with the reason, changing nothing.
    QString ImportCorrection(const QString& path);
    // The NoCorrection error when none was imported.
    void SetCorrectionEnabled(bool enabled);
    // Writes the whole chain as parametric text to the absolute `path`.
    void ExportChain(const QString& path);
    // Leaves the application's streams on their device, or equalizes them again; an error for a
    // name that cannot be an application's.
    void SetExcluded(const QString& name, bool excluded);

private:
    void switchTo(bool on);
    bool failedToStart() const;
    QVariantMap properties() const;
    void announceChanges();
    void fail(const char* errorName, const QString& message);

    EQModel& model_;
    AudioPathController& path_;
    std::function<void()> showPanel_;
    QDBusConnection bus_;
    QVariantMap announced_;
};

} // namespace tolvo
