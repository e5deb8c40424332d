#include "engine/direct_domains.h"

namespace kivo {

const QStringList &builtInDirectDomains()
{
    static const QStringList domains = [] {
        const char *hosts[] = {
            // government services and official legal information
            "gosuslugi.ru", "nalog.gov.ru", "kremlin.ru", "pravo.gov.ru",
            // search portal: regional and content-delivery domains, films, music
            "yandex.ru", "ya.ru", "yandex.by", "yandex.kz", "yandex.net", "yastatic.net", "kinopoisk.ru",
            "music.yandex.ru",
            // two social networks and a mail portal, with their video and CDN domains
            "vk.com", "vkvideo.ru", "userapi.com", "ok.ru", "okcdn.ru", "mycdn.me", "mail.ru", "imgsmail.ru",
            // video platform, online cinema, e-book store, app store
            "rutube.ru", "ivi.ru", "litres.ru", "rustore.ru",
            // marketplaces, classifieds, fashion, grocery delivery, retail chains
            "ozon.ru", "wildberries.ru", "megamarket.ru", "avito.ru", "lamoda.ru", "samokat.ru", "vkusvill.ru",
            "perekrestok.ru", "magnit.ru", "dns-shop.ru", "mvideo.ru",
            // banks and an e-money service
            "sberbank.ru", "sber.ru", "tbank.ru", "tinkoff.ru", "vtb.ru", "alfabank.ru", "yoomoney.ru",
            // mobile carriers
            "mts.ru", "megafon.ru", "beeline.ru", "tele2.ru", "yota.ru",
            // maps, railways, real estate, jobs, travel
            "2gis.ru", "rzd.ru", "cian.ru", "hh.ru", "tutu.ru",
            // fast food, courier delivery, more retail chains
            "vkusnoitochka.ru", "burgerkingrus.ru", "cdek.ru", "pochta.ru", "lenta.com", "auchan.ru",
            // the cloud disk's short links
            "yadi.sk", "ya.cc",
            // our own IP-check site, so it shows the address the user has without the tunnel
            "kivoip.ru", "www.kivoip.ru",
        };
        QStringList out;
        for (const char *h : hosts)
            out << QStringLiteral("domain:") + QLatin1String(h);
        Q_ASSERT(out.size() == 62);
        return out;
    }();
    return domains;
}

} // namespace kivo
