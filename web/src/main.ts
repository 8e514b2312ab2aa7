import { createApp } from 'vue'
import App from './App.vue'
import { listenWindowVisibility } from './api/bridge'
import { makeRouter } from './router'
import { connectCoreBackend } from './stores/coreBackend'
import { loadSettings } from './stores/settings'
import './style.css'

loadSettings()
connectCoreBackend()
listenWindowVisibility()
createApp(App).use(makeRouter()).mount('#app')
