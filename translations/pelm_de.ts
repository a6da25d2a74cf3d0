<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de" sourcelanguage="en">
<context>
    <name>Catalogue</name>
    <message>
        <source>Traceroute</source>
        <translation>Traceroute</translation>
    </message>
    <message>
        <source>Network Information</source>
        <translation>Netzwerkinformationen</translation>
    </message>
    <message>
        <source>ICMP Ping</source>
        <translation>ICMP-Ping</translation>
    </message>
    <message>
        <source>UDP Ping</source>
        <translation>UDP-Ping</translation>
    </message>
    <message>
        <source>DNS</source>
        <translation>DNS</translation>
    </message>
    <message>
        <source>NAT Binding Timeout</source>
        <translation>NAT-Binding-Timeout</translation>
    </message>
    <message>
        <source>NAT Binding Stress</source>
        <translation>NAT-Binding-Belastung</translation>
    </message>
    <message>
        <source>SIP ALG</source>
        <translation>SIP-ALG</translation>
    </message>
    <message>
        <source>UDP Stream</source>
        <translation>UDP-Stream</translation>
    </message>
    <message>
        <source>Bandwidth</source>
        <translation>Bandbreite</translation>
    </message>
    <message>
        <source>Reverse Traceroute</source>
        <translation>Rückwärts-Traceroute</translation>
    </message>
    <message>
        <source>TCP</source>
        <translation>TCP</translation>
    </message>
    <message>
        <source>Latency Under Load</source>
        <translation>Latenz unter Last</translation>
    </message>
</context>
<context>
    <name>CustomerMainWindow</name>
    <message>
        <source>Network Test</source>
        <translation>Netzwerktest</translation>
    </message>
    <message>
        <source>Test</source>
        <translation>Test</translation>
    </message>
    <message>
        <source>Tests Run</source>
        <translation>Letzte Tests</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>Unbekannt</translation>
    </message>
    <message>
        <source>DNS</source>
        <translation>DNS</translation>
    </message>
    <message>
        <source>Ping</source>
        <translation>Ping</translation>
    </message>
    <message>
        <source>Next Test</source>
        <translation>Nächster Test</translation>
    </message>
    <message>
        <source>System</source>
        <translation>System</translation>
    </message>
    <message>
        <source>Passphrase</source>
        <translation>Passphrase</translation>
    </message>
    <message>
        <source>System Code</source>
        <translation>Systemcode</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Netzwerk</translation>
    </message>
    <message>
        <source>Local IP Address</source>
        <translation>Lokale IP-Adresse</translation>
    </message>
    <message>
        <source>Local MAC Address</source>
        <translation>Lokale MAC-Adresse</translation>
    </message>
    <message>
        <source>Gateway IP Address</source>
        <translation>Gateway-IP-Adresse</translation>
    </message>
    <message>
        <source>Gateway MAC Address</source>
        <translation>Gateway-MAC-Adresse</translation>
    </message>
    <message>
        <source>&amp;Show %1</source>
        <translation>%1 &amp;anzeigen</translation>
    </message>
    <message>
        <source>&amp;Copy System Code to Clipboard</source>
        <translation>Systemcode in die Zwischenablage &amp;kopieren</translation>
    </message>
    <message>
        <source>&amp;Launch pre-qualification test</source>
        <translation>&amp;Vorqualifizierungstest starten</translation>
    </message>
    <message>
        <source>&amp;Quit %1</source>
        <translation>%1 &amp;beenden</translation>
    </message>
    <message>
        <source>Testing...</source>
        <translation>Wird getestet …</translation>
    </message>
    <message>
        <source>Connected and ready</source>
        <translation>Verbunden und bereit</translation>
    </message>
    <message>
        <source>Disconnected. %1</source>
        <translation>Keine Verbindung. %1</translation>
    </message>
    <message>
        <source>Disabled</source>
        <translation>Deaktiviert</translation>
    </message>
    <message>
        <source>Cannot reach the provider, next try at %1
Error Code %2</source>
        <translation>Anbieter nicht erreichbar, nächster Versuch um %1
Fehlercode %2</translation>
    </message>
    <message>
        <source>The provider&apos;s server is not answering as expected, next try at %1
Error Code %2</source>
        <translation>Der Server des Anbieters antwortet nicht wie erwartet, nächster Versuch um %1
Fehlercode %2</translation>
    </message>
    <message>
        <source>Not read yet: the network is read with the next tests.</source>
        <translation>Noch nicht gelesen: Das Netzwerk wird bei den nächsten Tests gelesen.</translation>
    </message>
    <message>
        <source>Paused by your provider, next check at %1</source>
        <translation>Von Ihrem Anbieter pausiert, nächste Prüfung um %1</translation>
    </message>
    <message>
        <source>No tests while paused.</source>
        <translation>Keine Tests während der Pause.</translation>
    </message>
    <message>
        <source>DNS failed: %1</source>
        <translation>DNS fehlgeschlagen: %1</translation>
    </message>
    <message>
        <source>Ping failed: %1</source>
        <translation>Ping fehlgeschlagen: %1</translation>
    </message>
    <message>
        <source>Waiting for the results of the tests.</source>
        <translation>Warten auf die Ergebnisse der Tests.</translation>
    </message>
    <message>
        <source>no answer from the server</source>
        <translation>keine Antwort vom Server</translation>
    </message>
    <message>
        <source>the server refused it</source>
        <translation>vom Server abgelehnt</translation>
    </message>
    <message>
        <source>the server cannot be reached</source>
        <translation>Server nicht erreichbar</translation>
    </message>
    <message>
        <source>the server is busy</source>
        <translation>Server ausgelastet</translation>
    </message>
    <message>
        <source>only partly measured</source>
        <translation>nur teilweise gemessen</translation>
    </message>
    <message>
        <source>No network connection: this computer has no local address.</source>
        <translation>Keine Netzwerkverbindung: Dieser Computer hat keine lokale Adresse.</translation>
    </message>
    <message>
        <source>The hardware address of this computer could not be read.</source>
        <translation>Die Hardware-Adresse dieses Computers konnte nicht gelesen werden.</translation>
    </message>
    <message>
        <source>No gateway found: this computer has no default route.</source>
        <translation>Kein Gateway gefunden: Dieser Computer hat keine Standardroute.</translation>
    </message>
    <message>
        <source>The gateway did not tell its hardware address.</source>
        <translation>Das Gateway hat seine Hardware-Adresse nicht genannt.</translation>
    </message>
</context>
<context>
    <name>Pelm</name>
    <message>
        <source>Started</source>
        <translation>Gestartet</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Fertig</translation>
    </message>
    <message>
        <source>Error %1: %2</source>
        <translation>Fehler %1: %2</translation>
    </message>
    <message>
        <source>Error %1</source>
        <translation>Fehler %1</translation>
    </message>
</context>
<context>
    <name>ZentoRebrandingDialog</name>
    <message>
        <source>Korvo View has been updated</source>
        <translation>Korvo View wurde aktualisiert</translation>
    </message>
    <message>
        <source>We&apos;ve rebranded Korvo View to Zento Network Test, read &lt;a href=&quot;https://www.zento.example/blog/korvo-view-is-now-zento&quot; style=&quot;color: #0068da; text-decoration: underline;&quot;&gt;this blog post&lt;/a&gt; to learn more.</source>
        <translation>Aus Korvo View ist Zento Network Test geworden. Mehr dazu lesen Sie in &lt;a href=&quot;https://www.zento.example/blog/korvo-view-is-now-zento&quot; style=&quot;color: #0068da; text-decoration: underline;&quot;&gt;diesem Blogbeitrag&lt;/a&gt;.</translation>
    </message>
    <message>
        <source>Okay</source>
        <translation>OK</translation>
    </message>
</context>
</TS>
