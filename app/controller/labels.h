// Texts the controller derives for the views: byte counts, transport, relay labels.
#pragma once
#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

#include "pop_preset.h"

namespace corvane::app {

// "512 B", "1 KB", "1.0 MB", "1.00 GB" (base 1024).
QString formatBytes(uint64_t bytes);

// "QUIC-BBR" for "quic-bbr", otherwise the transport in upper case.
QString transportLabel(const QString& transport);

// The relay the panel names: the active one while connected, else the user's choice.
QString activePopLabel(bool connected, const QString& activeServer, const QString& selectedPopId,
                       const QString& customServer, const QList<PopPreset>& pops);

// The relay text handed to the engine, and the status note to show while it starts
// (none: leave the note as it is).
struct RelayChoice {
    QString relayText;
    std::optional<QString> statusNote;
};
RelayChoice chooseRelay(const QString& selectedPopId, const QString& customServer, const QList<PopPreset>& pops);

// Dotted decimal comparison; pieces that are not numbers are dropped.
bool isVersionNewer(const QString& candidate, const QString& than);

}  // namespace corvane::app
