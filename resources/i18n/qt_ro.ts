<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- Romanian texts of the network errors Qt reports (Qt ships no Romanian catalogue). Sources as in Qt 6.4; contexts are the Qt classes that report them. RefusedRedirect: the HTTP transport's own. -->
<TS version="2.1" language="ro_RO">
<context>
    <name>QHttp</name>
    <message>
        <source>Connection closed</source>
        <translation>Conexiunea a fost închisă</translation>
    </message>
    <message>
        <source>Connection refused</source>
        <translation>Conexiune refuzată</translation>
    </message>
    <message>
        <source>Host %1 not found</source>
        <translation>Gazda %1 nu a fost găsită</translation>
    </message>
    <message>
        <source>Host requires authentication</source>
        <translation>Gazda cere autentificare</translation>
    </message>
    <message>
        <source>Proxy requires authentication</source>
        <translation>Proxy-ul cere autentificare</translation>
    </message>
    <message>
        <source>Data corrupted</source>
        <translation>Date corupte</translation>
    </message>
    <message>
        <source>Unknown protocol specified</source>
        <translation>Protocol necunoscut</translation>
    </message>
    <message>
        <source>SSL handshake failed</source>
        <translation>Negocierea SSL a eșuat</translation>
    </message>
    <message>
        <source>Too many redirects</source>
        <translation>Prea multe redirecționări</translation>
    </message>
    <message>
        <source>Insecure redirect</source>
        <translation>Redirecționare nesigură</translation>
    </message>
    <message>
        <source>Unsupported content encoding: %1</source>
        <translation>Codificare de conținut nesuportată: %1</translation>
    </message>
    <message>
        <source>Decompression failed: %1</source>
        <translation>Decomprimarea a eșuat: %1</translation>
    </message>
    <message>
        <source>Failed to initialize decompression: %1</source>
        <translation>Inițializarea decomprimării a eșuat: %1</translation>
    </message>
    <message>
        <source>Failed to initialize the compression decoder.</source>
        <translation>Inițializarea decodorului de comprimare a eșuat.</translation>
    </message>
    <message>
        <source>Data downloaded is too large to store</source>
        <translation>Datele descărcate sunt prea mari pentru a fi păstrate</translation>
    </message>
</context>
<context>
    <name>QNetworkReply</name>
    <message>
        <source>Error transferring %1 - server replied: %2</source>
        <translation>Eroare la transferul %1 - serverul a răspuns: %2</translation>
    </message>
    <message>
        <source>Protocol &quot;%1&quot; is unknown</source>
        <translation>Protocolul „%1” este necunoscut</translation>
    </message>
</context>
<context>
    <name>QNetworkReplyHttpImpl</name>
    <message>
        <source>Operation canceled</source>
        <translation>Operațiune anulată</translation>
    </message>
    <message>
        <source>No suitable proxy found</source>
        <translation>Nu s-a găsit niciun proxy potrivit</translation>
    </message>
</context>
<context>
    <name>QNetworkReplyImpl</name>
    <message>
        <source>Operation canceled</source>
        <translation>Operațiune anulată</translation>
    </message>
</context>
<context>
    <name>QAbstractSocket</name>
    <message>
        <source>Host not found</source>
        <translation>Gazda nu a fost găsită</translation>
    </message>
    <message>
        <source>Connection refused</source>
        <translation>Conexiune refuzată</translation>
    </message>
    <message>
        <source>Connection timed out</source>
        <translation>Conexiunea a expirat</translation>
    </message>
    <message>
        <source>Socket operation timed out</source>
        <translation>Operațiunea de rețea a expirat</translation>
    </message>
    <message>
        <source>Network unreachable</source>
        <translation>Rețeaua nu este accesibilă</translation>
    </message>
    <message>
        <source>Socket is not connected</source>
        <translation>Socket-ul nu este conectat</translation>
    </message>
    <message>
        <source>Operation on socket is not supported</source>
        <translation>Operațiunea nu este permisă pe acest socket</translation>
    </message>
    <message>
        <source>Trying to connect while connection is in progress</source>
        <translation>Încercare de conectare în timp ce o conexiune este în curs</translation>
    </message>
</context>
<context>
    <name>QHostInfoAgent</name>
    <message>
        <source>Host not found</source>
        <translation>Gazda nu a fost găsită</translation>
    </message>
    <message>
        <source>No host name given</source>
        <translation>Nu a fost dat niciun nume de gazdă</translation>
    </message>
    <message>
        <source>Unknown address type</source>
        <translation>Tip de adresă necunoscut</translation>
    </message>
    <message>
        <source>Invalid hostname</source>
        <translation>Nume de gazdă nevalid</translation>
    </message>
</context>
<context>
    <name>QHostInfo</name>
    <message>
        <source>No host name given</source>
        <translation>Nu a fost dat niciun nume de gazdă</translation>
    </message>
    <message>
        <source>Unknown error</source>
        <translation>Eroare necunoscută</translation>
    </message>
</context>
<context>
    <name>QNativeSocketEngine</name>
    <message>
        <source>Network operation timed out</source>
        <translation>Operațiunea de rețea a expirat</translation>
    </message>
    <message>
        <source>The remote host closed the connection</source>
        <translation>Gazda de la distanță a închis conexiunea</translation>
    </message>
    <message>
        <source>Host unreachable</source>
        <translation>Gazda nu este accesibilă</translation>
    </message>
    <message>
        <source>Connection refused</source>
        <translation>Conexiune refuzată</translation>
    </message>
    <message>
        <source>Connection timed out</source>
        <translation>Conexiunea a expirat</translation>
    </message>
    <message>
        <source>Network unreachable</source>
        <translation>Rețeaua nu este accesibilă</translation>
    </message>
    <message>
        <source>Connection reset by peer</source>
        <translation>Conexiunea a fost resetată de celălalt capăt</translation>
    </message>
    <message>
        <source>Network dropped connection on reset</source>
        <translation>Rețeaua a întrerupt conexiunea la resetare</translation>
    </message>
    <message>
        <source>Permission denied</source>
        <translation>Permisiune refuzată</translation>
    </message>
    <message>
        <source>Network error</source>
        <translation>Eroare de rețea</translation>
    </message>
    <message>
        <source>Temporary error</source>
        <translation>Eroare temporară</translation>
    </message>
    <message>
        <source>Out of resources</source>
        <translation>Resurse insuficiente</translation>
    </message>
    <message>
        <source>The address is not available</source>
        <translation>Adresa nu este disponibilă</translation>
    </message>
    <message>
        <source>Unable to write</source>
        <translation>Scrierea nu este posibilă</translation>
    </message>
    <message>
        <source>Unknown error</source>
        <translation>Eroare necunoscută</translation>
    </message>
</context>
<context>
    <name>QSslSocket</name>
    <message>
        <source>The TLS/SSL connection has been closed</source>
        <translation>Conexiunea TLS/SSL a fost închisă</translation>
    </message>
    <message>
        <source>Error during SSL handshake: %1</source>
        <translation>Eroare la negocierea SSL: %1</translation>
    </message>
    <message>
        <source>TLS initialization failed</source>
        <translation>Inițializarea TLS a eșuat</translation>
    </message>
    <message>
        <source>No common protocol exists between the client and the server</source>
        <translation>Clientul și serverul nu au niciun protocol comun</translation>
    </message>
    <message>
        <source>The certificate has expired</source>
        <translation>Certificatul a expirat</translation>
    </message>
    <message>
        <source>The certificate is not yet valid</source>
        <translation>Certificatul nu este încă valabil</translation>
    </message>
    <message>
        <source>The certificate&apos;s notBefore field contains an invalid time</source>
        <translation>Câmpul notBefore al certificatului conține o dată nevalidă</translation>
    </message>
    <message>
        <source>The certificate&apos;s notAfter field contains an invalid time</source>
        <translation>Câmpul notAfter al certificatului conține o dată nevalidă</translation>
    </message>
    <message>
        <source>The certificate is self-signed, and untrusted</source>
        <translation>Certificatul este semnat de el însuși și nu este de încredere</translation>
    </message>
    <message>
        <source>The root certificate of the certificate chain is self-signed, and untrusted</source>
        <translation>Certificatul rădăcină al lanțului este semnat de el însuși și nu este de încredere</translation>
    </message>
    <message>
        <source>The issuer certificate could not be found</source>
        <translation>Certificatul emitentului nu a fost găsit</translation>
    </message>
    <message>
        <source>The issuer certificate of a locally looked up certificate could not be found</source>
        <translation>Certificatul emitentului unui certificat găsit local nu a fost găsit</translation>
    </message>
    <message>
        <source>No certificates could be verified</source>
        <translation>Niciun certificat nu a putut fi verificat</translation>
    </message>
    <message>
        <source>The signature of the certificate is invalid</source>
        <translation>Semnătura certificatului nu este validă</translation>
    </message>
    <message>
        <source>The certificate signature could not be decrypted</source>
        <translation>Semnătura certificatului nu a putut fi decriptată</translation>
    </message>
    <message>
        <source>The public key in the certificate could not be read</source>
        <translation>Cheia publică din certificat nu a putut fi citită</translation>
    </message>
    <message>
        <source>One of the CA certificates is invalid</source>
        <translation>Unul dintre certificatele CA nu este valid</translation>
    </message>
    <message>
        <source>The basicConstraints path length parameter has been exceeded</source>
        <translation>Lungimea lanțului permisă de basicConstraints a fost depășită</translation>
    </message>
    <message>
        <source>The supplied certificate is unsuitable for this purpose</source>
        <translation>Certificatul furnizat nu este potrivit pentru acest scop</translation>
    </message>
    <message>
        <source>The root CA certificate is not trusted for this purpose</source>
        <translation>Certificatul CA rădăcină nu este de încredere pentru acest scop</translation>
    </message>
    <message>
        <source>The root CA certificate is marked to reject the specified purpose</source>
        <translation>Certificatul CA rădăcină este marcat să refuze acest scop</translation>
    </message>
    <message>
        <source>The host name did not match any of the valid hosts for this certificate</source>
        <translation>Numele gazdei nu se potrivește cu niciuna dintre gazdele valabile pentru acest certificat</translation>
    </message>
    <message>
        <source>The peer did not present any certificate</source>
        <translation>Celălalt capăt nu a prezentat niciun certificat</translation>
    </message>
    <message>
        <source>The peer certificate is blacklisted</source>
        <translation>Certificatul celuilalt capăt este pe lista neagră</translation>
    </message>
    <message>
        <source>Unknown error</source>
        <translation>Eroare necunoscută</translation>
    </message>
</context>
<context>
    <name>RefusedRedirect</name>
    <message>
        <source>Redirect to a scheme that is not followed: %1</source>
        <translation>Redirecționare către o schemă care nu este urmată: %1</translation>
    </message>
</context>
</TS>
