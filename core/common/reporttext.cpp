/*
 * Puts the texts, numbers and status words of a report into English or German. The English text is
 * itself the lookup key, so English needs no table and a text without a German entry still
 * appears, in English. choose() settles the language from what a request offers, and its result
 * fits the constructor. Status words take two steps, first to a plain English phrase through
 * OUTCOMES, then through the same lookup as other texts. Both hashes are built on first use and
 * shared by all objects. Looked-up texts keep their place markers, which are filled in afterwards.
 */
#include "reporttext.h"

#include <QHash>
#include <QStringList>

namespace {

// One row of a table: the text to look up and the text that replaces it. Both tables use this
// type, so the second field is German in GERMAN but plain English in OUTCOMES. A row of GERMAN
// must keep the place markers of its English text, since the values go in after the lookup. A
// marker may move within the sentence, as from "SIP ALG rewrites %1" to "SIP-ALG schreibt %1 um".
struct Entry
{
    // The key, compared exactly: case, blanks and punctuation count. "Unknown" and "unknown" are
    // two rows, and " and " is found only with both its blanks. Rewording a text where it is used
    // without rewording it here makes it appear in English on a German page.
    const char *english;
    // The replacement. A row of GERMAN may repeat its English text, as "Hash" does, which gives
    // the same output as leaving the row out.
    const char *german;
};

// Every text of the report page and the verdict, with its German form.
const Entry GERMAN[] = {
    // The page
    {"Network test results", "Netzwerk-Testergebnisse"},
    {"Times are in %1. Served by pelm-provider.", "Zeiten in %1. Ausgeliefert von pelm-provider."},
    {"This report is not known here.", "Dieser Bericht ist hier nicht bekannt."},
    {"Pre-qualification report", "Vorqualifizierungsbericht"},
    {"Open this page from the probe's window (menu entry for the pre-qualification report): "
     "its link names the installation. Without JavaScript, add &code=SYSTEM-CODE to the "
     "address.",
        "Öffnen Sie diese Seite aus dem Fenster der Sonde (Menüeintrag für den "
        "Vorqualifizierungsbericht): Ihr Link nennt die Installation. Ohne JavaScript hängen "
        "Sie &code=SYSTEMCODE an die Adresse an."},
    {"The link does not name a valid system code.", "Der Link nennt keinen gültigen Systemcode."},
    {"Unknown codec.", "Unbekannter Codec."},
    {"System code", "Systemcode"},
    {"report", "Bericht"},
    {"Hash", "Hash"},
    {"Passphrase", "Passphrase"},
    {"Operating system", "Betriebssystem"},
    {"Last contact", "Letzter Kontakt"},
    {"Results lost", "Verlorene Ergebnisse"},
    {"%1, dropped by the probe before they reached the server",
        "%1, von der Sonde verworfen, bevor sie den Server erreichten"},
    {"Client version", "Client-Version"},
    {"Report created", "Bericht erstellt"},
    {"Latest result per test", "Neuestes Ergebnis je Test"},
    {"No results from this installation have reached the server yet. They appear here as soon "
     "as its tests report.",
        "Von dieser Installation sind noch keine Ergebnisse eingetroffen. Sie erscheinen hier, "
        "sobald ihre Tests berichten."},
    {"%1 of %2 tests measured", "%1 von %2 Tests gemessen"},
    {"Needs attention: %1", "Braucht Aufmerksamkeit: %1"},
    {"Worth a look: %1", "Einen Blick wert: %1"},
    {"No problems found", "Keine Probleme gefunden"},
    {"Test", "Test"},
    {"Measured", "Gemessen"},
    {"Destination", "Ziel"},
    {"Key figures", "Kennzahlen"},
    {"Not measured yet", "Noch nicht gemessen"},
    {"1 run", "1 Lauf"},
    {"%1 runs", "%1 Läufe"},
    {"no figures in this result", "keine Kennzahlen in diesem Ergebnis"},
    {"Ready for calls?", "Bereit für Telefonate?"},
    {"Rated for", "Bewertet für"},
    {"Rate", "Bewerten"},
    {"Area", "Bereich"},
    {"What it means", "Was es bedeutet"},
    {"OK", "OK"},
    {"Check", "Prüfen"},
    {"Problem", "Problem"},
    {"Unknown", "Unbekannt"},
    {"History", "Verlauf"},
    {"The runs the server keeps, oldest on the left; * marks a hop that did not answer.",
        "Die Läufe, die der Server aufbewahrt, der älteste links; * markiert eine Station, "
        "die nicht antwortete."},
    {"round trip", "Umlaufzeit"},
    {"average", "Mittel"},
    {"maximum", "Maximum"},
    {"loss", "Verlust"},
    {"downstream", "Empfang"},
    {"upstream", "Senden"},
    {"hops of the last trace", "Stationen der letzten Verfolgung"},
    {"round trip per hop", "Umlaufzeit je Station"},
    {"no run measured this", "kein Lauf hat das gemessen"},
    {"no hops", "keine Stationen"},
    // Test names
    {"Traceroute", "Traceroute"},
    {"Network Information", "Netzwerkinformationen"},
    {"ICMP Ping", "ICMP-Ping"},
    {"UDP Ping", "UDP-Ping"},
    {"DNS", "DNS"},
    {"NAT Binding Timeout", "NAT-Bindungsdauer"},
    {"NAT Binding Stress", "NAT-Bindungslast"},
    {"SIP ALG", "SIP-ALG"},
    {"UDP Stream", "UDP-Strom"},
    {"Bandwidth", "Bandbreite"},
    {"Reverse Traceroute", "Umgekehrte Traceroute"},
    {"TCP", "TCP"},
    {"Latency Under Load", "Latenz unter Last"},
    // Key figures
    {"yes", "ja"},
    {"no", "nein"},
    {"Round trip", "Umlaufzeit"},
    {"Loss", "Verlust"},
    {"%1 % (%2 of %3 back)", "%1 % (%2 von %3 zurück)"},
    {"Std dev", "Standardabw."},
    {"Port", "Port"},
    {"Hops", "Stationen"},
    {"Answered", "Geantwortet"},
    {"%1 of %2", "%1 von %2"},
    {"Last hop", "Letzte Station"},
    {"Target", "Ziel"},
    {"A lookup", "A-Abfrage"},
    {"Addresses", "Adressen"},
    {"SRV lookup", "SRV-Abfrage"},
    {"SRV records", "SRV-Einträge"},
    {"Upstream", "Senden"},
    {"Downstream", "Empfang"},
    {"Both ways", "Beide Richtungen"},
    {"Idle round trip", "Umlaufzeit im Leerlauf"},
    {"Uploading", "Beim Senden"},
    {"Downloading", "Beim Empfang"},
    {"+%1 ms at %2 Mbit/s", "+%1 ms bei %2 Mbit/s"},
    {"Channels", "Kanäle"},
    {"Jitter (RFC 3550)", "Jitter (RFC 3550)"},
    {"Jitter ↓ (spread of the arrival intervals)", "Jitter ↓ (Streuung der Ankunftsabstände)"},
    {"Jitter ↑ (RFC 3550)", "Jitter ↑ (RFC 3550)"},
    {"reached", "erreicht"},
    {"not reached", "nicht erreicht"},
    {"SIP ALG, %1", "SIP-ALG, %1"},
    {"not checked", "nicht geprüft"},
    {"Connection", "Verbindung"},
    {"Local", "Lokal"},
    {"Gateway", "Gateway"},
    {"Binding", "Bindung"},
    {"socket error", "Socket-Fehler"},
    {"no answer", "keine Antwort"},
    {"Binding kept", "Bindung gehalten"},
    {"at least %1 s", "mindestens %1 s"},
    {"Result", "Ergebnis"},
    {"destination changed to %1", "Ziel gewechselt zu %1"},
    // Why a run reached nothing, for the tests the verdict does not rate
    {"the server did not answer", "der Server hat nicht geantwortet"},
    {"the server refused the test", "der Server hat den Test abgewiesen"},
    {"the server could not be reached", "der Server war nicht erreichbar"},
    {"the server was busy", "der Server war ausgelastet"},
    {"only part of the test ran", "nur ein Teil des Tests lief"},
    // Status words of the result documents
    {"succeeded", "erfolgreich"},
    {"failed", "fehlgeschlagen"},
    {"no answer in time", "keine Antwort in der Frist"},
    {"not found", "nicht ermittelt"},
    {"no such name", "Name existiert nicht"},
    {"server failure", "Serverfehler"},
    {"server refused to answer", "Server verweigert die Antwort"},
    {"invalid reply", "ungültige Antwort"},
    {"server could not process the query", "Server konnte die Anfrage nicht verarbeiten"},
    {"invalid name", "ungültiger Name"},
    {"no resolver", "kein Resolver"},
    {"lookup cancelled", "Abfrage abgebrochen"},
    {"unknown error", "unbekannter Fehler"},
    {"“%1”", "„%1“"},
    {"Bindings kept", "Bindungen gehalten"},
    {"not detected", "nicht erkannt"},
    {"detected (%1 altered)", "erkannt (%1 verändert)"},
    // Codecs
    {"G.711 with packet-loss concealment", "G.711 mit Verlustverdeckung"},
    {"G.711 without concealment", "G.711 ohne Verlustverdeckung"},
    {"G.729A with VAD", "G.729A mit Sprachpausenerkennung"},
    // The verdict
    {"No result of this test has reached the server yet.",
        "Von diesem Test hat noch kein Ergebnis den Server erreicht."},
    {"best", "beste"},
    {"high", "hoch"},
    {"medium", "mittel"},
    {"low", "niedrig"},
    {"poor", "schlecht"},
    {"not recommended", "nicht empfohlen"},
    {"Call quality, downstream", "Sprachqualität, Empfang"},
    {"Call quality, upstream", "Sprachqualität, Senden"},
    {"no UDP stream result", "kein Ergebnis des UDP-Stroms"},
    {"no stream packets came back downstream", "keine Strom-Pakete in Empfangsrichtung"},
    {"no stream packets arrived upstream", "keine Strom-Pakete in Senderichtung"},
    {"The UDP stream measured no jitter in this direction, so it has no score.",
        "Der UDP-Strom hat in dieser Richtung keinen Jitter gemessen, daher gibt es keine "
        "Bewertung."},
    {"MOS %1 downstream (R %2)", "MOS %1 im Empfang (R %2)"},
    {"MOS %1 upstream (R %2)", "MOS %1 beim Senden (R %2)"},
    {"%1: one-way delay %2 ms, %3, loss %4 %; G.109 category %5.",
        "%1: Laufzeit %2 ms, %3, Verlust %4 %; G.109-Kategorie %5."},
    {"jitter %1 ms (RFC 3550, buffer %2 ms)", "Jitter %1 ms (RFC 3550, Puffer %2 ms)"},
    {"jitter %1 ms (spread of the arrival intervals, as older probes measured downstream; buffer "
     "%2 ms)",
        "Jitter %1 ms (Streuung der Ankunftsabstände, wie ältere Sonden im Empfang maßen; Puffer "
        "%2 ms)"},
    {"Packet loss costs the most here: look at Wi-Fi, cabling and other traffic on the line.",
        "Hier kostet der Paketverlust am meisten: WLAN, Verkabelung und anderen Verkehr auf der "
        "Leitung prüfen."},
    {"Delay costs the most here: look at the route to the servers and at queues filling up in "
     "the router.",
        "Hier kostet die Verzögerung am meisten: den Weg zu den Servern und volle "
        "Warteschlangen im Router prüfen."},
    {"While the line is busy", "Bei ausgelasteter Leitung"},
    {"latency under load not measured", "Latenz unter Last nicht gemessen"},
    {"The last run of the test learnt no latency under load.",
        "Der letzte Lauf des Tests hat keine Latenz unter Last ermittelt."},
    {"unknown", "unbekannt"},
    {"Round trip rises by %1 during an upload and by %2 during a download (grade %3).",
        "Die Umlaufzeit steigt beim Hochladen um %1 und beim Herunterladen um %2 (Note %3)."},
    {"MOS %1 upstream while the line is busy (+%2 ms)",
        "MOS %1 beim Senden bei ausgelasteter Leitung (+%2 ms)"},
    {"MOS %1 downstream while the line is busy (+%2 ms)",
        "MOS %1 im Empfang bei ausgelasteter Leitung (+%2 ms)"},
    {"round trip +%1 ms under load", "Umlaufzeit +%1 ms unter Last"},
    {"Turn on smart queue management (SQM, fq_codel or cake) in the router, or limit the other "
     "devices' traffic.",
        "Im Router eine intelligente Warteschlangenverwaltung (SQM, fq_codel oder cake) "
        "einschalten oder den Verkehr der anderen Geräte begrenzen."},
    {"NAT binding", "NAT-Bindung"},
    {"no NAT binding result", "kein Ergebnis der NAT-Bindung"},
    {"NAT binding test failed", "NAT-Bindungstest fehlgeschlagen"},
    {"The test ended with a socket error.", "Der Test endete mit einem Socket-Fehler."},
    {"NAT binding test got no answer", "NAT-Bindungstest ohne Antwort"},
    {"Not even the first request was answered.",
        "Nicht einmal die erste Anfrage wurde beantwortet."},
    {"NAT binding kept %1 s", "NAT-Bindung %1 s gehalten"},
    {"At least the 2 minutes RFC 4787 asks for.",
        "Mindestens die 2 Minuten, die RFC 4787 verlangt."},
    {"NAT binding kept at least %1 s", "NAT-Bindung mindestens %1 s gehalten"},
    {"The test waits at most %1 s, so the 2 minutes of RFC 4787 are not checked; a keep-alive "
     "every %2 s or less keeps the mapping open.",
        "Der Test wartet höchstens %1 s, die 2 Minuten aus RFC 4787 sind also nicht geprüft; "
        "ein Keep-alive spätestens alle %2 s hält die Zuordnung offen."},
    {"NAT binding lost after %1 s", "NAT-Bindung nach %1 s verloren"},
    {"RFC 4787 asks a router to keep a UDP mapping at least 2 minutes; this one forgets it "
     "after %1 s.",
        "RFC 4787 verlangt, dass ein Router eine UDP-Zuordnung mindestens 2 Minuten hält; "
        "dieser vergisst sie nach %1 s."},
    {"The phone needs a keep-alive at least every %1 s (or a longer UDP timeout in the "
     "router), or it stops receiving calls.",
        "Das Telefon braucht spätestens alle %1 s ein Keep-alive (oder eine längere "
        "UDP-Zeitüberschreitung im Router), sonst erreichen es keine Anrufe mehr."},
    {"no SIP ALG result", "kein Ergebnis des SIP-ALG-Tests"},
    {"SIP ALG test got no answer", "SIP-ALG-Test ohne Antwort"},
    {"Neither the INVITE nor the 200 OK came back from the server.",
        "Weder das INVITE noch das 200 OK kam vom Server zurück."},
    {"no SIP ALG on UDP and TCP", "kein SIP-ALG über UDP und TCP"},
    {"SIP messages pass the router unchanged over UDP and TCP.",
        "SIP-Nachrichten passieren den Router über UDP und TCP unverändert."},
    {"no SIP ALG on UDP; TCP not checked", "kein SIP-ALG über UDP; TCP nicht geprüft"},
    {"SIP messages pass the router unchanged over UDP. SIP over TCP was not checked: %1.",
        "SIP-Nachrichten passieren den Router über UDP unverändert. SIP über TCP wurde nicht "
        "geprüft: %1."},
    {"no SIP ALG on UDP", "kein SIP-ALG über UDP"},
    {"SIP messages pass the router unchanged over UDP; this run did not check SIP over TCP.",
        "SIP-Nachrichten passieren den Router über UDP unverändert; dieser Lauf hat SIP über TCP "
        "nicht geprüft."},
    {"no SIP ALG on TCP; UDP not checked", "kein SIP-ALG über TCP; UDP nicht geprüft"},
    {"Over TCP, SIP messages pass the router unchanged.",
        "Über TCP passieren SIP-Nachrichten den Router unverändert."},
    {"the SIP test server did not answer over TCP",
        "der SIP-Testserver hat über TCP nicht geantwortet"},
    {"the SIP test server refused the TCP connection",
        "der SIP-Testserver hat die TCP-Verbindung abgewiesen"},
    {"the SIP test server could not be reached over TCP",
        "der SIP-Testserver war über TCP nicht erreichbar"},
    {"the SIP test server was busy", "der SIP-Testserver war ausgelastet"},
    {"the server's report of the INVITE did not come back over TCP",
        "der Bericht des Servers über das INVITE kam über TCP nicht zurück"},
    {"neither the INVITE nor the 200 OK came back over TCP",
        "weder das INVITE noch das 200 OK kam über TCP zurück"},
    {"SIP ALG rewrites %1", "SIP-ALG schreibt %1 um"},
    {"%1 on %2", "%1 über %2"},
    {" and ", " und "},
    {"The router rewrites SIP messages, which commonly breaks registration and gives one-way "
     "audio.",
        "Der Router schreibt SIP-Nachrichten um; das stört oft die Anmeldung und führt zu "
        "einseitigem Ton."},
    {"Turn off the SIP ALG in the router (often called SIP helper or SIP passthrough).",
        "Das SIP-ALG im Router ausschalten (oft SIP-Helper oder SIP-Passthrough genannt)."},
    {"TCP reachability", "TCP-Erreichbarkeit"},
    {"no TCP connect result", "kein Ergebnis des TCP-Verbindungstests"},
    {"TCP port %1 reachable", "TCP-Port %1 erreichbar"},
    {"%1 accepted a connection on TCP port %2.", "%1 nahm eine Verbindung auf TCP-Port %2 an."},
    {"TCP port %1 not reachable", "TCP-Port %1 nicht erreichbar"},
    {"The connection to %1 on TCP port %2 ended with %3.",
        "Die Verbindung zu %1 auf TCP-Port %2 endete mit %3."},
    {"no status", "keinem Status"},
    {"Check that the firewall lets outgoing TCP to that port through.",
        "Prüfen, ob die Firewall ausgehendes TCP zu diesem Port durchlässt."},
    {"no DNS result", "kein DNS-Ergebnis"},
    {"DNS lookup of %1 failed", "DNS-Abfrage von %1 fehlgeschlagen"},
    {"The %1 lookup of %2 ended with %3.", "Die %1-Abfrage von %2 endete mit %3."},
    {"Check the DNS servers the router hands out.",
        "Die DNS-Server prüfen, die der Router verteilt."},
    {"DNS test learnt nothing", "DNS-Test ohne Erkenntnis"},
    {"The result holds no lookup.", "Das Ergebnis enthält keine Abfrage."},
    {"DNS answers", "DNS antwortet"},
    {"Answered: %1.", "Beantwortet: %1."},
    {"Calls the line carries", "Gleichzeitige Gespräche"},
    {"no bandwidth result", "kein Ergebnis der Bandbreite"},
    {"bandwidth test made no connection", "Bandbreitentest ohne Verbindung"},
    {"bandwidth downstream not measured", "Bandbreite im Empfang nicht gemessen"},
    {"bandwidth upstream not measured", "Bandbreite beim Senden nicht gemessen"},
    {"One phase of the last bandwidth run moved no data.",
        "Eine Phase des letzten Bandbreitenlaufs hat keine Daten übertragen."},
    {"The last bandwidth run measured nothing in either direction.",
        "Der letzte Bandbreitenlauf hat in keiner Richtung etwas gemessen."},
    {"Upstream %1, downstream %2; %3 takes %4 kbit/s each way, and voice should stay under a "
     "third of the line.",
        "Senden %1, Empfang %2; %3 braucht %4 kbit/s je Richtung, und Sprache sollte unter "
        "einem Drittel der Leitung bleiben."},
    {"at least %1 Mbit/s: the test's ceiling", "mindestens %1 Mbit/s: die Obergrenze des Tests"},
    {"the line carries at least %1 calls at a time",
        "die Leitung trägt mindestens %1 Gespräche gleichzeitig"},
    {"no call fits upstream", "kein Gespräch passt in die Senderichtung"},
    {"no call fits downstream", "kein Gespräch passt in die Empfangsrichtung"},
    {"The line is too slow for calls with this codec: choose a codec with a lower bit rate or "
     "a faster line.",
        "Die Leitung ist für Gespräche mit diesem Codec zu langsam: einen Codec mit "
        "geringerer Bitrate oder eine schnellere Leitung wählen."},
    {"the line carries 1 call at a time", "die Leitung trägt 1 Gespräch gleichzeitig"},
    {"the line carries %1 calls at a time", "die Leitung trägt %1 Gespräche gleichzeitig"},
    // Why a run reached nothing
    {"the UDP stream server did not answer", "der UDP-Strom-Server hat nicht geantwortet"},
    {"The UDP stream test server did not answer on UDP 10011: a firewall or the router may block "
     "the media packets.",
        "Der UDP-Strom-Testserver hat auf UDP 10011 nicht geantwortet: Eine Firewall oder der "
        "Router blockiert womöglich die Sprachpakete."},
    {"the UDP stream server refused the stream", "der UDP-Strom-Server hat den Strom abgewiesen"},
    {"UDP 10011 is closed at the UDP stream test server: its service is not running, or a firewall "
     "rejects the packets.",
        "UDP 10011 ist beim UDP-Strom-Testserver geschlossen: Sein Dienst läuft nicht, oder eine "
        "Firewall weist die Pakete ab."},
    {"the UDP stream server could not be reached", "der UDP-Strom-Server war nicht erreichbar"},
    {"No packet could be sent to the UDP stream test server: no route, or no network.",
        "Kein Paket konnte an den UDP-Strom-Testserver gesendet werden: keine Route oder kein "
        "Netz."},
    {"The bandwidth test server was at its limits and took no load.",
        "Der Bandbreiten-Testserver war ausgelastet und hat keine Last angenommen."},
    {"The bandwidth test server refused the connections that load the line.",
        "Der Bandbreiten-Testserver hat die Verbindungen abgewiesen, die die Leitung auslasten."},
    {"The bandwidth test server did not answer the connections that load the line.",
        "Der Bandbreiten-Testserver hat auf die Verbindungen, die die Leitung auslasten, nicht "
        "geantwortet."},
    {"The test server could not be reached at all.",
        "Der Testserver war überhaupt nicht erreichbar."},
    {"The loads ran, but no probe came back from the echo service.",
        "Die Lasten liefen, aber vom Echo-Dienst kam keine Probe zurück."},
    {"The NAT binding test server did not answer on UDP 9989: a firewall or the router may block "
     "it.",
        "Der NAT-Bindungs-Testserver hat auf UDP 9989 nicht geantwortet: Eine Firewall oder der "
        "Router blockiert ihn womöglich."},
    {"NAT binding server refused the test", "NAT-Bindungs-Server hat den Test abgewiesen"},
    {"UDP 9989 is closed at the NAT binding test server: its service is not running, or a firewall "
     "rejects the packets.",
        "UDP 9989 ist beim NAT-Bindungs-Testserver geschlossen: Sein Dienst läuft nicht, oder eine "
        "Firewall weist die Pakete ab."},
    {"NAT binding server could not be reached", "NAT-Bindungs-Server nicht erreichbar"},
    {"No packet could be sent to the NAT binding test server: no route, or no network.",
        "Kein Paket konnte an den NAT-Bindungs-Testserver gesendet werden: keine Route oder kein "
        "Netz."},
    {"the SIP test server did not answer", "der SIP-Testserver hat nicht geantwortet"},
    {"The SIP test server did not answer on UDP 5060: a firewall or the router may block SIP (a "
     "router's SIP ALG can also swallow the INVITE).",
        "Der SIP-Testserver hat auf UDP 5060 nicht geantwortet: Eine Firewall oder der Router "
        "blockiert womöglich SIP (auch ein SIP-ALG im Router kann das INVITE verschlucken)."},
    {"the SIP test server refused SIP", "der SIP-Testserver hat SIP abgewiesen"},
    {"UDP 5060 is closed at the SIP test server: its SIP service is not running, or a firewall "
     "rejects SIP.",
        "UDP 5060 ist beim SIP-Testserver geschlossen: Sein SIP-Dienst läuft nicht, oder eine "
        "Firewall weist SIP ab."},
    {"the SIP test server could not be reached", "der SIP-Testserver war nicht erreichbar"},
    {"No packet could be sent to the SIP test server: no route, or no network.",
        "Kein Paket konnte an den SIP-Testserver gesendet werden: keine Route oder kein Netz."},
    {"SIP ALG test incomplete", "SIP-ALG-Test unvollständig"},
    {"The server's report of the INVITE did not come back, so the INVITE could not be compared.",
        "Der Bericht des Servers über das INVITE kam nicht zurück, daher ließ sich das INVITE "
        "nicht vergleichen."},
    {"Check that the firewall and the router let SIP on UDP 5060 through.",
        "Prüfen, ob Firewall und Router SIP auf UDP 5060 durchlassen."},
    {"%1 refused the connection on TCP port %2: nothing listens there, or a firewall rejects it.",
        "%1 hat die Verbindung auf TCP-Port %2 abgewiesen: Dort lauscht nichts, oder eine Firewall "
        "weist sie ab."},
    {"%1 did not answer on TCP port %2: a firewall may drop the connection.",
        "%1 hat auf TCP-Port %2 nicht geantwortet: Eine Firewall verwirft womöglich die "
        "Verbindung."},
    {"%1 could not be reached at all.", "%1 war überhaupt nicht erreichbar."},
    {"no nameserver answered", "kein Nameserver hat geantwortet"},
    {"None of the nameservers answered within the time limit.",
        "Keiner der Nameserver hat innerhalb der Frist geantwortet."},
    {"the bandwidth server did not answer", "der Bandbreiten-Server hat nicht geantwortet"},
    {"The bandwidth test server did not answer on TCP 5970: a firewall may drop the connection.",
        "Der Bandbreiten-Testserver hat auf TCP 5970 nicht geantwortet: Eine Firewall verwirft "
        "womöglich die Verbindung."},
    {"the bandwidth server refused the connection",
        "der Bandbreiten-Server hat die Verbindung abgewiesen"},
    {"TCP 5970 is closed at the bandwidth test server: its service is not running, or a firewall "
     "rejects the port.",
        "TCP 5970 ist beim Bandbreiten-Testserver geschlossen: Sein Dienst läuft nicht, oder eine "
        "Firewall weist den Port ab."},
    {"the bandwidth server could not be reached", "der Bandbreiten-Server war nicht erreichbar"},
    {"No connection could be made to the bandwidth test server: no route, or no network.",
        "Zum Bandbreiten-Testserver ließ sich keine Verbindung herstellen: keine Route oder kein "
        "Netz."},
    {"the bandwidth server was busy", "der Bandbreiten-Server war ausgelastet"},
    {"The bandwidth test server was at its limits and refused the test; a later run will measure.",
        "Der Bandbreiten-Testserver war ausgelastet und hat den Test abgewiesen; ein späterer Lauf "
        "wird messen."},
    {"the UDP stream server was busy", "der UDP-Stream-Server war ausgelastet"},
    {"The UDP stream test server was at its limits and refused the stream; a later run will "
     "measure.",
        "Der UDP-Stream-Testserver war ausgelastet und hat den Stream abgewiesen; ein späterer "
        "Lauf wird messen."},
    {"the NAT binding server was busy", "der NAT-Binding-Server war ausgelastet"},
    {"The NAT binding test server was at its limits and refused the test; a later run will "
     "measure.",
        "Der NAT-Binding-Testserver war ausgelastet und hat den Test abgewiesen; ein späterer "
        "Lauf wird messen."},
    {"The SIP test server was at its limits and refused the INVITE; a later run will measure.",
        "Der SIP-Testserver war ausgelastet und hat den INVITE abgewiesen; ein späterer Lauf "
        "wird messen."},
    {"The last bandwidth run ended before this phase ran.",
        "Der letzte Bandbreitenlauf endete, bevor diese Phase lief."},
    {"Not ready: %1", "Nicht bereit: %1"},
    {"Cannot tell yet: %1", "Noch nicht zu beurteilen: %1"},
    {"Calls may break up: %1", "Gespräche können abreißen: %1"},
    {"Ready for calls", "Bereit für Telefonate"},
    {"; still unknown: %1", "; noch unbekannt: %1"},
};

// The status words of the result documents: the measurements' own and the texts the resolver
// gives for its errors.
const Entry OUTCOMES[] = {
    {"SUCCESS", "succeeded"},
    {"FAILED", "failed"},
    {"ERROR", "failed"},
    {"TIMEOUT", "no answer in time"},
    {"error", "not found"},
    {"Non existent domain", "no such name"},
    {"Server failure", "server failure"},
    {"Server refused to answer", "server refused to answer"},
    {"Invalid reply received", "invalid reply"},
    {"Could not expand domain name", "invalid reply"},
    {"Invalid IPv4 address record", "invalid reply"},
    {"Invalid IPv6 address record", "invalid reply"},
    {"Invalid canonical name record", "invalid reply"},
    {"Invalid name server record", "invalid reply"},
    {"Invalid pointer record", "invalid reply"},
    {"Invalid mail exchange record", "invalid reply"},
    {"Invalid service record", "invalid reply"},
    {"Invalid text record", "invalid reply"},
    {"Server could not process query", "server could not process the query"},
    {"Invalid domain name", "invalid name"},
    {"Resolver functions not found", "no resolver"},
    {"Resolver initialization failed", "no resolver"},
    {"Operation cancelled", "lookup cancelled"},
    {"Unknown error", "unknown error"},
};

// Maps a status word of a result document to a plain English phrase, which in turn is a key of
// germanTable(). Several words can share a phrase: "FAILED" and "ERROR" both give "failed". Case
// separates "ERROR" from "error", which gives "not found", so a word must not be folded to one
// case before the lookup. A new phrase on the right-hand side of OUTCOMES needs a row in GERMAN as
// well, or German readers see it in English.
const QHash<QString, QString> &outcomeTable()
{
    // The function-local static is built on the first call, and C++ makes other threads wait while
    // one builds it. It lives until the program ends, so the returned reference stays valid and
    // iterators from separate calls belong to the same hash.
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> map;
        // Filling a hash once spares later lookups the walk through the rows. insert() replaces an
        // existing value, so of two rows with the same key the later one would count.
        for (const Entry &entry : OUTCOMES)
            map.insert(QString::fromUtf8(entry.english), QString::fromUtf8(entry.german));
        return map;
    }();
    return table;
}

// Maps an English text to its German form. The keys are whole texts with their place markers, so
// the lookup has to come before arg(): "%1 runs" is a key, "3 runs" is not. The singular has a row
// of its own, "1 run", because the German noun changes too, from Lauf to Läufe.
const QHash<QString, QString> &germanTable()
{
    // Built when a German text is first asked for; a process that serves only English does not
    // reach this point.
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> map;
        // Keys such as "Jitter ↑ (RFC 3550)" hold characters outside ASCII, so they must be
        // decoded in the same way as the texts looked up, or the two would not match.
        for (const Entry &entry : GERMAN)
            map.insert(QString::fromUtf8(entry.english), QString::fromUtf8(entry.german));
        return map;
    }();
    return table;
}

} // namespace

// Reduces the language to "de" or "en" once, so that the methods need not deal with regions or
// case. Only the first two letters count: "de", "DE" and "de-AT" give "de". Other input, an empty
// string included, gives "en".
ReportText::ReportText(const QString &language)
    : m_language(language.startsWith(QLatin1String("de"), Qt::CaseInsensitive)
            ? QStringLiteral("de")
            : QStringLiteral("en"))
{ }

// Lets a string literal be passed directly. It decodes UTF-8 as the table's keys are decoded and
// leaves the rest to the other overload, so both give the same result for the same text.
QString ReportText::operator()(const char *english) const
{
    return (*this)(QString::fromUtf8(english));
}

// Looks the text up as a whole and returns it with its place markers still open. In German "%1 of
// %2 tests measured" gives "%1 von %2 Tests gemessen", and filling in 9 and 13 then gives "9 von
// 13 Tests gemessen". Filled in the other way round, the text would match no key and stay English.
QString ReportText::operator()(const QString &english) const
{
    // In English the key is already the finished text, so the table is left alone.
    if (!isGerman())
        return english;
    // The second argument is what value() returns for a missing key, so a text without a row shows
    // in English instead of as a gap.
    return germanTable().value(english, english);
}

QString ReportText::number(double value, int decimals) const
{
    // The 'f' format avoids exponents and writes a point whatever the system's locale. Rounding
    // happens here, before the trimming: 0.96 with one decimal is "1.0" and ends as "1".
    QString text = QString::number(value, 'f', decimals);
    // Without a point, zeros at the end belong to the number: 100 with no decimals is "100" and
    // must not shrink to "1". Infinity and not-a-number have no point either and skip the
    // trimming.
    if (text.contains(QLatin1Char('.'))) {
        // The loop stops at the first character that is not a zero, at the latest at the point, so
        // zeros to the left of it are out of reach: "100.00" becomes "100.".
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        // A point left bare goes too, so "100." becomes "100". This has to follow the loop,
        // because before it the text still ends in zeros.
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    // A small negative value can round to zero and keep its sign: -0.04 with one decimal passes
    // through "-0.0", "-0." and "-0" and is shown as "0". One comparison is enough because the
    // trimming has brought such a text to this one form, however many decimals were asked for.
    if (text == QLatin1String("-0"))
        text = QStringLiteral("0");
    // The 'f' format writes at most one point and no grouping, so replacing every point changes
    // just the decimal one.
    if (isGerman())
        text.replace(QLatin1Char('.'), QLatin1Char(','));
    return text;
}

// Takes a status word through both tables: "Non existent domain" gives "no such name" from
// OUTCOMES, and in German that gives "Name existiert nicht". A word that OUTCOMES does not hold
// comes back unchanged, without a try at the German table, so a status without a row is still
// shown rather than lost.
QString ReportText::outcome(const QString &status) const
{
    // A search by iterator tells a missing word from a known one and gives access to the phrase
    // without a second lookup.
    const auto found = outcomeTable().constFind(status);
    // Comparing with cend() from a second call is valid because outcomeTable() returns the same
    // static hash each time. The iterator is dereferenced only when the word was found.
    return found == outcomeTable().cend() ? status : (*this)(*found);
}

// Puts the phrase of outcome() into the quotation marks of the language: "TIMEOUT" gives “no
// answer in time” in English and „keine Antwort in der Frist“ in German.
QString ReportText::quotedOutcome(const QString &status) const
{
    // The quotation marks are an entry of GERMAN like any other text, and the key includes the
    // marker, so the lookup comes before arg(). arg() does not scan what it has just put in, so an
    // unknown status that itself contains "%1" is kept as it stands.
    return (*this)("“%1”").arg(outcome(status));
}

// Tries the sources in a fixed order and stops at the first that names a supported language: the
// locale, the browser's list, the language from the path, then English. With an empty locale, the
// list "fr,de-AT;q=0.8,en;q=0.5" gives "de": fr is not supported, de-AT counts as de with 0.8, and
// en with 0.5 does not beat it. A locale of "en-GB" would have given "en" without a look at the
// list. The result is "de" or "en" and can go straight to the constructor.
QString ReportText::choose(
    const QString &locale, const QString &acceptLanguage, const QString &pathLanguage)
{
    // Reduces a language tag to "de" or "en", or to an empty string for a language without texts
    // here. The three sources share it and so follow the same rules: "de-AT", "de_CH" and " DE "
    // give "de", while "fr", "*" and an empty text give nothing.
    const auto supported = [](const QString &tag) -> QString {
        // Cutting at both marks covers the two usual spellings, de-AT in HTTP and de_AT in system
        // locales. section() returns the whole text when the mark is absent, so a bare "de" passes
        // both cuts unchanged. Trimming takes off the blank that often follows a comma in the
        // browser's list.
        const QString primary = tag.section(QLatin1Char('-'), 0, 0)
                                    .section(QLatin1Char('_'), 0, 0)
                                    .trimmed()
                                    .toLower();
        // The part before the region is compared as a whole, so a longer code that merely begins
        // with the same letters, such as "den", is not taken for German.
        return primary == QLatin1String("de") || primary == QLatin1String("en") ? primary
                                                                                : QString();
    };
    // A supported locale settles the matter, and the other two sources are not read. An
    // unsupported one such as "fr" counts as if none had been given, and the search goes on.
    if (!supported(locale).isEmpty())
        return supported(locale);
    // The browser's list, by quality; the first supported language of the best quality wins.
    QString best;
    // Starting at 0 and asking for more than that below shuts out entries with q=0, which is how
    // HTTP marks a language as not acceptable: "de;q=0" alone leaves best empty.
    double bestQuality = 0;
    // Without the empty parts, an empty list runs the loop no times and a doubled comma adds no
    // entry.
    for (const QString &item : acceptLanguage.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        // For " de-AT;q=0.8" the tag is " de-AT", whose blank supported() trims. An item without a
        // semicolon is its own tag.
        const QString tag = item.section(QLatin1Char(';'), 0, 0);
        // HTTP gives an entry without a quality the full weight of 1, so a plain "de" beats
        // "en;q=0.9" in whichever order the two come.
        double quality = 1;
        // Takes what follows the first semicolon and trims it, so that "; q=0.8" reads like
        // ";q=0.8". It is empty when the item has no semicolon, and the weight then stays 1.
        const QString parameter = item.section(QLatin1Char(';'), 1).trimmed();
        if (parameter.startsWith(QLatin1String("q="))) {
            bool ok = false;
            quality = parameter.mid(2).toDouble(&ok);
            // A quality that is not a number counts as 0, so "de;q=high" cannot win, instead of
            // keeping the full weight set above.
            if (!ok)
                quality = 0;
        }
        const QString language = supported(tag);
        // Entries of equal quality leave the earlier one in place: "en,de" gives "en" and "de,en"
        // gives "de". An unsupported language must not raise bestQuality, or "fr,de;q=0.8" would
        // leave the mark at 1 with no language chosen, and de could no longer reach it.
        if (!language.isEmpty() && quality > bestQuality) {
            best = language;
            bestQuality = quality;
        }
    }
    // Still empty when the list is missing, names no supported language or gives those it names a
    // quality of 0; only then does the path count.
    if (!best.isEmpty())
        return best;
    // Passed through the same reduction, so a path language of "de-AT" works like "de" and an
    // unknown one falls through to the default.
    const QString fromPath = supported(pathLanguage);
    // English is the last resort because its texts are the keys themselves and need no table, so
    // the function returns a usable language for empty input too.
    return fromPath.isEmpty() ? QStringLiteral("en") : fromPath;
}
